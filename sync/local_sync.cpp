// Local sync elements: the reader/writer lock of one process, guarded by a critical section, its
// waiters sleeping on two unnamed semaphores.
#include <windows.h>

#include "frame/lock_hold.h"
#include "qel_kobjects.h"
#include "qel_locks.h"
#include "qel_syswrap.h"
#include "sync/lock_protocol.h"
#include "sync/sync_internal.h"

namespace qel {

namespace {

// The protocol's view of a local element (see lock_protocol.h).
class LocalAccess : public PendingWakes {
 public:
  static constexpr bool kReadersQueueBehindWriters = false;  // readers join while writers wait
  // About 4 us in all: four threads with 90 % shared holds reach four times the throughput.
  static constexpr int kSpinsBeforeSleeping = 40;
  // Called with the guard held, and held again on return. The lock words may have changed in
  // between, so SpinBeforeSleeping tests its condition afresh after each pause.
  void PauseOutsideGuard() {
    QLeaveCriticalSection(local_.lock);
    for (int i = 0; i < 50; ++i) YieldProcessor();
    QEnterCriticalSection(local_.lock);
  }
  explicit LocalAccess(LocalSync &local)
      : PendingWakes(local.reader_semaphore, local.writer_semaphore), local_(local) {}
  LocalSync &words() { return local_; }
  // The qualifier is needed: this member hides the namespace function of the same name.
  int WaitForWakeup(int wait_kind) { return qel::WaitForWakeup(local_, wait_kind); }

 private:
  LocalSync &local_;
};

// The access object lives outside the inner block because the wake-ups an operation records in it
// must outlast the hold on the guard.
template <int (*Operation)(LocalAccess &)>
int UnderLocalGuard(LocalSync &local) {
  LocalAccess access(local);
  int result;
  {
    LockHold hold(local.lock);
    result = Operation(access);
  }
  access.FlushWakes();
  return result;
}

HANDLE CreateWaitSemaphore() { return TCreateSemaphore(nullptr, 0, kSyncSemaphoreMaximum, nullptr, 0); }

}  // namespace

// Clearing the body first makes the lock free (state 0) and leaves unmade semaphores null, which
// is how DestroyLocalSync knows what to close after a 0.
int CreateLocalSync(LocalSync *local) {
  *local = LocalSync{};
  if (auto *initialize = SyncHooksForTest.initialize_lock.load(std::memory_order_acquire)) {
    initialize(&local->lock);
  } else {
    QInitializeCriticalSection(&local->lock);
  }
  if (local->lock == nullptr) {
    // QInitializeCriticalSection reports a failed allocation only through the empty slot.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  local->reader_semaphore = CreateWaitSemaphore();
  if (local->reader_semaphore == nullptr) return 0;
  local->writer_semaphore = CreateWaitSemaphore();
  if (local->writer_semaphore == nullptr) return 0;
  return 1;
}

void DestroyLocalSync(LocalSync *local) {
  QDeleteCriticalSection(&local->lock);
  if (local->reader_semaphore != nullptr) QCloseHandle(local->reader_semaphore);
  if (local->writer_semaphore != nullptr) QCloseHandle(local->writer_semaphore);
  local->reader_semaphore = nullptr;
  local->writer_semaphore = nullptr;
}

int SleepOnSemaphore(HANDLE reader_semaphore, HANDLE writer_semaphore, int wait_kind) {
  HANDLE semaphore = wait_kind == kWaitReader   ? reader_semaphore
                     : wait_kind == kWaitWriter ? writer_semaphore
                                                : nullptr;
  // Covers an unknown wait kind as well as a semaphore that was never made.
  if (semaphore == nullptr) return 0;
  const int woken = IsFailedWait(QWaitForSingleObject(semaphore, INFINITE)) ? 0 : 1;
  RunSyncHook(SyncHooksForTest.woken, wait_kind);
  return woken;
}

int WaitForWakeup(LocalSync &local, int wait_kind) {
  // Tested before the guard is left, so this early return still has it held, as the caller
  // expects.
  if (wait_kind != kWaitReader && wait_kind != kWaitWriter) return 0;
  QLeaveCriticalSection(local.lock);
  // A release made before this wait begins is not lost: the semaphore keeps the count and the wait
  // returns at once.
  const int woken = SleepOnSemaphore(local.reader_semaphore, local.writer_semaphore, wait_kind);
  // Retaken even after a failed wait, since the frame in UnderLocalGuard still counts on leaving
  // it.
  QEnterCriticalSection(local.lock);
  return woken;
}

int LocalAcquireShared(LocalSync &local) { return UnderLocalGuard<&AcquireShared<LocalAccess>>(local); }
int LocalAcquireExclusive(LocalSync &local) {
  return UnderLocalGuard<&AcquireExclusive<LocalAccess>>(local);
}
// With state -1 and two waiting readers, state passes through 0 to 2, waitingReaders drops to 0,
// and the reader semaphore is released by 2 after the guard is left.
int LocalRelease(LocalSync &local) { return UnderLocalGuard<&Release<LocalAccess>>(local); }
int LocalExclusiveToShared(LocalSync &local) {
  return UnderLocalGuard<&ExclusiveToShared<LocalAccess>>(local);
}
// With state 3 the caller's hold goes, leaving 2; it sleeps until the last reader's release sets
// -1 with owner 0, then enters itself as owner.
int LocalSharedToExclusive(LocalSync &local) {
  return UnderLocalGuard<&SharedToExclusive<LocalAccess>>(local);
}

}  // namespace qel
