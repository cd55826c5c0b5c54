#include "fault_harness.h"

#include <cstdio>

namespace faults {
namespace {

using qel::seam::CountLiveBlocks;
using qel::seam::LiveBlocks;

// No path of the library makes this many allocations in one call.
constexpr uint32_t kMostAllocations = 200;

// The process's kernel handles. Wine answers GetProcessHandleCount with 0 whatever is open (and
// querying the system's handle table from several processes at once brings its server down), so
// there the handle values are probed one by one: Wine hands out the lowest free value, so a process
// with fewer than kProbedHandles handles has them all in the probed range.
DWORD HandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
  constexpr uintptr_t kProbedHandles = 1024;
  for (uintptr_t value = 4; value <= 4 * kProbedHandles; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

std::string Describe(const LiveBlocks &blocks) {
  return std::to_string(blocks.heap) + " heap blocks, " + std::to_string(blocks.pages) +
         " page ranges";
}

// One run of the path with the k-th allocation failing; true when a failure was injected. The
// balance of blocks and handles is checked from k = 1 on: the first run (k = 0) also makes what the
// system creates once per process (the named-object directory's handle, for one).
bool RunOnce(const Row &row, uint32_t k) {
  SCOPED_TRACE(k == 0 ? std::string("no allocation failing")
                      : "allocation " + std::to_string(k) + " failing");
  const LiveBlocks blocks = CountLiveBlocks();
  const DWORD handles = HandleCount();
  FaultRun run(k);
  row.path(run);
  EXPECT_TRUE(run.acted()) << "the path made no call under injection";
  EXPECT_TRUE(run.reported()) << "the path stated no outcome";
  if (k == 0) return run.injected();
  const LiveBlocks blocks_after = CountLiveBlocks();
  EXPECT_EQ(blocks_after, blocks) << "leaked or lost: before " << Describe(blocks) << ", after "
                                  << Describe(blocks_after);
  EXPECT_EQ(HandleCount(), handles) << "kernel handles leaked or closed twice";
  return run.injected();
}

}  // namespace

void FaultRun::ExpectOutcome(bool succeeded, bool failed, const std::string &result) {
  EXPECT_FALSE(reported_) << "one outcome per run";
  reported_ = true;
  succeeded_ = succeeded;
  if (succeeded) return;
  if (!failed) {
    ADD_FAILURE() << "wrong result " << result << ": neither success nor the failure value";
    return;
  }
  EXPECT_TRUE(injected_) << "failed (" << result << ") although no allocation was made to fail";
  if (failure_may_keep_blocks_) return;
  EXPECT_EQ(after_, before_) << "the failed call kept blocks: before " << Describe(before_)
                             << ", after " << Describe(after_);
}

void FaultRun::ExpectStatus(QelStatus status, QelStatus success,
                            std::initializer_list<QelStatus> failures) {
  bool failed = false;
  for (QelStatus failure : failures) failed = failed || status == failure;
  ExpectOutcome(status == success, failed, Hex(static_cast<uint32_t>(status)));
}

void FaultRun::ExpectSystemResult(uintptr_t result, uintptr_t failure) {
  const bool failed = result == failure;
  ExpectOutcome(!failed, failed, Hex(result));
  if (failed) {
    EXPECT_EQ(last_error_, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << "last error after failure";
  }
}

std::string FaultRun::Hex(uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

std::string RowName(const testing::TestParamInfo<Row> &info) { return info.param.name; }

// Tests that the handle count the rows rely on sees a handle opened and closed.
TEST(FaultHarness, HandleCountSeesAHandle) {
  const DWORD before = HandleCount();
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(HandleCount(), before + 1);
  CloseHandle(event);
  EXPECT_EQ(HandleCount(), before);
}

// Tests the path of one export with each of its allocations failing in turn, after a run in which
// none fails.
TEST_P(EveryAllocationFailingOnce, Path) {
  const Row &row = GetParam();
  ASSERT_FALSE(RunOnce(row, 0));
  ASSERT_FALSE(HasFailure()) << "the path fails without any failing allocation";
  for (uint32_t k = 1; k <= kMostAllocations; ++k) {
    const bool injected = RunOnce(row, k);
    if (HasFailure()) return;  // the first failing k says enough
    if (!injected) {
      RecordProperty("allocations", static_cast<int>(k - 1));
      std::printf("%s: %u allocation(s), each failing once\n", row.name, k - 1);
      return;
    }
  }
  FAIL() << row.name << " still meets an injected failure after " << kMostAllocations
         << " allocations";
}

}  // namespace faults
