// The locking protocol that local and cross-process elements both follow on their four lock words,
// written once. Every routine runs with the element's guard held; the caller's frame takes and
// leaves the guard.
//
// An Access gives the protocol its lock:
//   words()            the record holding state, owner, waitingReaders and waitingWriters;
//   WaitForWakeup(k)   leaves the guard, sleeps on the reader (1) or writer (2) semaphore, retakes it;
//   WakeReaders(n)     releases the reader semaphore by n;  WakeWriter()  the writer semaphore by 1;
//   kReadersQueueBehindWriters
//                      true when a new reader waits while any writer waits (cross-process), false
//                      when readers are admitted whenever the lock is free or shared (local).
//
// Wake-ups are hand-offs: the releaser changes the words on behalf of the threads it wakes (woken
// readers are already counted in state; a woken writer finds state -1 with owner 0), so a woken
// reader returns without looking again and a woken writer only checks that the hand-off is there.
#pragma once

#include <windows.h>

#include <cstdint>

#include "qel_syswrap.h"
#include "sync/sync_internal.h"

namespace qel {

// Free, or handed off to a woken writer that has not run yet: the next writer takes it.
template <typename Words>
inline bool IsTakeableByWriter(const Words &w) {
  return w.state == 0 || (w.state == -1 && w.owner == 0);
}

// A refusal: nothing changed.
inline int RefuseSyncOperation(DWORD error) {
  SetLastError(error);
  return 0;
}

// One more hold in a count already at its limit would turn the lock into the opposite kind (the
// words of a named element are writable by every process that maps the table).
constexpr int32_t kMostSyncHolds = INT32_MAX;

template <typename Access>
void WaitAsWriter(Access &lock) {
  auto &w = lock.words();
  do {
    ++w.waitingWriters;
    lock.WaitForWakeup(kWaitWriter);
  } while (!IsTakeableByWriter(w));
}

// The lock became free (state 0, owner 0): a waiting writer is preferred; else every waiting reader
// is admitted at once.
template <typename Access>
void HandOffFreeLock(Access &lock) {
  auto &w = lock.words();
  if (w.waitingWriters > 0) {
    --w.waitingWriters;
    w.state = -1;
    lock.WakeWriter();
  } else if (w.waitingReaders > 0) {
    const uint32_t readers = w.waitingReaders;
    w.state = static_cast<int32_t>(readers);
    w.waitingReaders = 0;
    lock.WakeReaders(readers);
  }
}

template <typename Access>
int AcquireShared(Access &lock) {
  auto &w = lock.words();
  if (w.state >= 0 && (!Access::kReadersQueueBehindWriters || w.waitingWriters == 0)) {
    if (w.state == kMostSyncHolds) return RefuseSyncOperation(ERROR_TOO_MANY_POSTS);
    ++w.state;
    return 1;
  }
  if (w.owner == QGetCurrentThreadId()) {
    // The exclusive holder's shared acquire is one more nested exclusive hold.
    if (w.state == -kMostSyncHolds) return RefuseSyncOperation(ERROR_TOO_MANY_POSTS);
    --w.state;
    return 1;
  }
  ++w.waitingReaders;
  lock.WaitForWakeup(kWaitReader);
  return 1;  // the releaser has counted this thread into state
}

template <typename Access>
int AcquireExclusive(Access &lock) {
  auto &w = lock.words();
  const uint32_t me = QGetCurrentThreadId();
  if (!IsTakeableByWriter(w)) {
    if (w.owner == me) {
      if (w.state == -kMostSyncHolds) return RefuseSyncOperation(ERROR_TOO_MANY_POSTS);
      --w.state;
      return 1;
    }
    WaitAsWriter(lock);
  }
  w.state = -1;
  w.owner = me;
  return 1;
}

// Gives back one hold of whichever kind the lock is in.
template <typename Access>
int Release(Access &lock) {
  auto &w = lock.words();
  if (w.state < 0) {
    ++w.state;
    if (w.state == 0) {
      w.owner = 0;
      HandOffFreeLock(lock);
    }
    return 1;
  }
  if (w.state > 0) {
    --w.state;
    // With shared holds only a writer can be waiting (readers were admitted).
    if (w.state == 0 && w.waitingWriters > 0) {
      w.owner = 0;
      HandOffFreeLock(lock);
    }
    return 1;
  }
  return RefuseSyncOperation(ERROR_NOT_OWNER);
}

// A lock in exactly one exclusive hold is converted whoever holds it; nested exclusive holds only by
// their owner. The caller is left with one shared hold, whatever its nesting depth was, and every
// waiting reader is admitted beside it.
template <typename Access>
int ExclusiveToShared(Access &lock) {
  auto &w = lock.words();
  if (w.state != -1 && w.owner != QGetCurrentThreadId()) return RefuseSyncOperation(ERROR_NOT_OWNER);
  w.owner = 0;
  w.state = 1;
  const uint32_t readers = w.waitingReaders;
  if (readers > 0) {
    w.state = static_cast<int32_t>(1u + readers);
    w.waitingReaders = 0;
    lock.WakeReaders(readers);
  }
  return 1;
}

// Not atomic with other readers present: the caller gives up its shared hold and waits as a writer,
// so a writer that was waiting before may take and release the lock first.
template <typename Access>
int SharedToExclusive(Access &lock) {
  auto &w = lock.words();
  if (w.state < 1) return RefuseSyncOperation(ERROR_NOT_OWNER);
  if (w.state > 1) {
    --w.state;
    if (!IsTakeableByWriter(w)) WaitAsWriter(lock);
  }
  w.state = -1;
  w.owner = QGetCurrentThreadId();
  return 1;
}

}  // namespace qel
