#include "fault_harness.h"

#include <cstdio>
#include <vector>

namespace faults {
namespace {

using qel::seam::CountLiveBlocks;
using qel::seam::LiveBlocks;

// No path of the library makes this many allocations in one call.
constexpr uint32_t kMostAllocations = 200;

// One entry of the system's handle table (NtQuerySystemInformation, class 16), as a 32-bit process
// receives it.
struct SystemHandleEntry {
  ULONG process_id;
  BYTE object_type;
  BYTE flags;
  USHORT value;
  void *object;
  ACCESS_MASK access;
};
static_assert(sizeof(SystemHandleEntry) == 16);

// This process's entries in the system's handle table.
DWORD CountHandlesInSystemTable() {
  using Query = LONG(NTAPI *)(ULONG, void *, ULONG, ULONG *);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  if (query == nullptr) {
    ADD_FAILURE() << "no NtQuerySystemInformation";
    return 0;
  }
  std::vector<char> buffer(1 << 16);
  LONG status;
  while ((status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                         nullptr)) == kInfoLengthMismatch) {
    buffer.resize(buffer.size() * 2);
  }
  EXPECT_EQ(status, 0) << "handle table query";
  const ULONG entries = *reinterpret_cast<const ULONG *>(buffer.data());
  const auto *entry = reinterpret_cast<const SystemHandleEntry *>(buffer.data() + sizeof(ULONG));
  DWORD count = 0;
  for (ULONG i = 0; i < entries; ++i) count += entry[i].process_id == GetCurrentProcessId() ? 1 : 0;
  return count;
}

// The process's kernel handles. Wine answers GetProcessHandleCount with 0 whatever is open, so there
// the system's handle table is counted instead (checked below to see a handle come and go).
DWORD HandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
  return CountHandlesInSystemTable();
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
