// Every allocation failing once: for each export that allocates, its main path runs with the 1st,
// 2nd, ... allocation failing (through the static library's allocation seam, frame/seams.h) until
// it completes without an injected failure. Each run must give the family's failure value or a
// complete success (where the failure was absorbed), crash nothing, leave the library's live blocks
// and the process's handle count as they were, and leave the objects involved usable.
//
// A path is one function: it builds what the call needs, makes the call inside FaultRun::Act (the
// only place a failure is injected), states the outcome with one of the Expect... routines, checks
// the objects (content as the outcome says, still usable) and releases them. A family adds its
// paths as rows of a table in its own faults_<family>.cpp:
//
//   void InsertNewKey(faults::FaultRun &run) { ... }
//   const faults::Row kSyncRows[] = {{"QAdquireSyncLite", &AdquireLite}, ...};
//   QEL_FAULT_ROWS(Sync, kSyncRows);
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <initializer_list>
#include <ostream>
#include <string>

#include "frame/seams.h"
#include "qel_status.h"

namespace faults {

// One run of a path, with the k-th allocation of its call failing (k = 0: none fails).
class FaultRun {
 public:
  explicit FaultRun(uint32_t k) : k_(k) {}

  // Makes the call with the k-th allocation of this thread failing, and returns its result.
  template <typename Call>
  auto Act(Call &&call) {
    EXPECT_FALSE(acted_) << "a path makes one call under injection";
    acted_ = true;
    before_ = qel::seam::CountLiveBlocks();
    qel::seam::FailNthAllocation(k_);
    auto result = call();
    last_error_ = GetLastError();
    injected_ = qel::seam::StopFailingAllocations();
    after_ = qel::seam::CountLiveBlocks();
    return result;
  }

  // Called before Act by a path whose failure may legitimately leave blocks owned by the object it
  // works on (released with the object, so the run as a whole must still balance).
  void FailureMayKeepOwnedBlocks() { failure_may_keep_blocks_ = true; }

  // The call's outcome: it did its whole work (succeeded), or answered its family's failure value
  // (failed); neither is a wrong result. A failure is right only when one was injected, and then the
  // call must have released whatever it had made.
  void ExpectOutcome(bool succeeded, bool failed, const std::string &result);
  // Status families: success is `success`, failure one of `failures`.
  void ExpectStatus(QelStatus status, QelStatus success, std::initializer_list<QelStatus> failures);
  // Pointer results: NULL is the failure.
  void ExpectPointer(const void *result) { ExpectOutcome(result != nullptr, result == nullptr, Hex(result)); }
  // Wrappers with a system-style failure value (NULL, INVALID_HANDLE_VALUE, FALSE, -1) that set
  // ERROR_NOT_ENOUGH_MEMORY when the failure is the library's own allocation.
  void ExpectSystemResult(uintptr_t result, uintptr_t failure);

  bool acted() const { return acted_; }
  bool reported() const { return reported_; }
  bool injected() const { return injected_; }
  bool succeeded() const { return succeeded_; }
  uint32_t k() const { return k_; }

  static std::string Hex(uintptr_t value);
  static std::string Hex(const void *value) { return Hex(reinterpret_cast<uintptr_t>(value)); }

 private:
  uint32_t k_;
  bool acted_ = false;
  bool reported_ = false;
  bool injected_ = false;
  bool succeeded_ = false;
  bool failure_may_keep_blocks_ = false;
  DWORD last_error_ = 0;
  qel::seam::LiveBlocks before_{};
  qel::seam::LiveBlocks after_{};
};

struct Row {
  const char *name;  // letters, digits and underscores: it names the test
  void (*path)(FaultRun &run);
};

inline void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class EveryAllocationFailingOnce : public testing::TestWithParam<Row> {};

std::string RowName(const testing::TestParamInfo<Row> &info);

}  // namespace faults

// One test per row: <family>/EveryAllocationFailingOnce.Path/<row name>.
#define QEL_FAULT_ROWS(family, rows)                  \
  using ::faults::EveryAllocationFailingOnce;         \
  INSTANTIATE_TEST_SUITE_P(family, EveryAllocationFailingOnce, ::testing::ValuesIn(rows), \
                           ::faults::RowName)
