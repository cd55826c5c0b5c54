// The administration's unit-test fixture: an initialised administration on a clock the test moves,
// with the seams reset afterwards, and read-outs of the tables.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "admin_test_util.h"
#include "qel_kobjects.h"
#include "shmadmin/shmadmin_internal.h"

namespace admintest {

// The tick count the administration reads, moved by the test (the 2000 ms expiry is tested without
// waiting, across the 32-bit wrap too).
inline std::atomic<uint32_t> FakeNow{0};
inline uint32_t FakeTickCount() { return FakeNow.load(); }

// Maps as the system does, except call number FailingCall (1-based, counted from Arm).
inline std::atomic<int> MapCalls{0};
inline std::atomic<int> FailingCall{0};
inline void *FailingMapView(HANDLE section, DWORD access, uint32_t bytes) {
  if (++MapCalls == FailingCall.load()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return QMapViewOfFile(section, access, 0, 0, bytes);
}
inline void FailMapCall(int call) {
  MapCalls = 0;
  FailingCall = call;
  qel::SetMapViewForTest(&FailingMapView);
}

// A race made certain. The first operation, parked at a test hook inside a lock, starts the second
// one on another thread and waits until that has either finished (the lock is missing) or waits for
// the lock: a thread waiting for a critical section raises its lock count above 0 (Wine, as older
// Windows). The wait is bounded; the verdict is the operations' results, never the time.
class ParkedRace {
 public:
  ~ParkedRace() { Join(); }
  // From the hook; only the first call starts anything.
  void StartSecond(QelLockHandle lock, void (*second)()) {
    if (started_.exchange(true)) return;
    thread_ = std::thread([this, second] {
      second();
      done_ = true;
    });
    const auto *section = static_cast<const CRITICAL_SECTION *>(lock);
    const ULONGLONG deadline = GetTickCount64() + kStepTimeoutMs;
    while (!done_ && section->LockCount < 1 && GetTickCount64() < deadline) Sleep(1);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool second_done() const { return done_; }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class AdminTest : public ::testing::Test {
 protected:
  // Near the wrap, so every expiry in these tests crosses it or comes close.
  static constexpr uint32_t kStart = 0xFFFFFC00u;

  void SetUp() override {
    FakeNow = kStart;
    qel::SetTickCountSourceForTest(&FakeTickCount);
    ASSERT_EQ(QELADM_Initialize(), QELADM_OK);
  }
  void TearDown() override {
    QELADM_Finalize();
    qel::SetTickCountSourceForTest(nullptr);
    qel::SetMapViewForTest(nullptr);
    qel::SetAdminTestHooks({});
  }

  // The record of a block by its block name proper, NULL when none.
  static const qel::AdminBlock *Block(const std::string &proper) {
    const uint32_t index = qel::FindBlock(proper.c_str());
    return index == qel::kBlockTableSize ? nullptr : qel::BlockTable[index];
  }
  static uint32_t BlockCount() {
    uint32_t count = 0;
    for (uint32_t i = 0; i < qel::kBlockTableSize; ++i) count += qel::BlockTable[i] != nullptr;
    return count;
  }
  static const qel::StagingSlot *Slot(uint32_t n) { return qel::SlotTable[n]; }
};

}  // namespace admintest
