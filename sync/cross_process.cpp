// Cross-process lock operations: the protocol on the lock words of a SyncEntry in the shared table,
// guarded by the element mutex, waiters sleeping on the element's named semaphores.
#include <windows.h>

#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_syswrap.h"
#include "sync/lock_protocol.h"
#include "sync/sync_internal.h"

namespace qel {

namespace {

// The protocol's view of a named element (see lock_protocol.h).
class CrossAccess : public PendingWakes {
 public:
  // A new reader waits while any writer waits, so that readers of many processes cannot keep a
  // writer out for ever.
  static constexpr bool kReadersQueueBehindWriters = true;
  // Looking again costs a kernel mutex pair, as much as sleeping: no spinning.
  static constexpr int kSpinsBeforeSleeping = 0;
  void PauseOutsideGuard() {}
  explicit CrossAccess(SyncEntryRef &ref)
      : PendingWakes(ref.reader_semaphore, ref.writer_semaphore), ref_(ref) {}
  SyncEntry &words() { return *ref_.entry; }
  int WaitForWakeup(int wait_kind) { return qel::WaitForWakeup(ref_, wait_kind); }

 private:
  SyncEntryRef &ref_;
};

// Runs an operation under the element mutex. A guard wait that does not return signalled leaves
// the lock words untouched and returns 0.
template <int (*Operation)(CrossAccess &)>
int UnderElementMutex(SyncTableRef *table, SyncEntryRef *ref) {
  if (IsValidSyncTableRef(table) == 0 || IsValidSyncEntryRef(ref) == 0 || ref->table != table) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!AcquireSyncMutex(ref->mutex)) return 0;
  RunSyncHook(SyncHooksForTest.element_guard_held);
  CrossAccess access(*ref);
  const int result = Operation(access);
  ReleaseSyncMutex(ref->mutex);
  PreservingLastError([&access] { access.FlushWakes(); });
  return result;
}

}  // namespace

int WaitForWakeup(SyncEntryRef &ref, int wait_kind) {
  if (wait_kind != kWaitReader && wait_kind != kWaitWriter) return 0;
  QReleaseMutex(ref.mutex);
  const int woken = SleepOnSemaphore(ref.reader_semaphore, ref.writer_semaphore, wait_kind);
  // An abandoned guard is owned all the same: the operation goes on under it and releases it.
  if (IsFailedWait(QWaitForSingleObject(ref.mutex, INFINITE))) return 0;
  return woken;
}

int CrossAcquireShared(SyncTableRef *table, SyncEntryRef *ref) {
  return UnderElementMutex<&AcquireShared<CrossAccess>>(table, ref);
}
int CrossAcquireExclusive(SyncTableRef *table, SyncEntryRef *ref) {
  return UnderElementMutex<&AcquireExclusive<CrossAccess>>(table, ref);
}
int CrossRelease(SyncTableRef *table, SyncEntryRef *ref) {
  return UnderElementMutex<&Release<CrossAccess>>(table, ref);
}
int CrossExclusiveToShared(SyncTableRef *table, SyncEntryRef *ref) {
  return UnderElementMutex<&ExclusiveToShared<CrossAccess>>(table, ref);
}
int CrossSharedToExclusive(SyncTableRef *table, SyncEntryRef *ref) {
  return UnderElementMutex<&SharedToExclusive<CrossAccess>>(table, ref);
}

}  // namespace qel
