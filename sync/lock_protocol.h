// The locking protocol that local and cross-process elements both follow on their four lock words,
// written once. Every routine runs with the element's guard held; the caller's frame takes and
// leaves the guard.
//
// An Access gives the protocol its lock:
//   words()            the record holding state, owner, waitingReaders and waitingWriters;
//   WaitForWakeup(k)   leaves the guard, sleeps on the reader (1) or writer (2) semaphore, retakes it;
//   WakeReaders(n)     the reader semaphore is to be released by n, WakeWriter() the writer
//                      semaphore by 1, once the guard is left (both from PendingWakes);
//   kReadersQueueBehindWriters
//                      true when a new reader waits while any writer waits (cross-process), false
//                      when readers are admitted whenever the lock is free or shared (local);
//   kSpinsBeforeSleeping, PauseOutsideGuard()
//                      how often a thread that would wait first leaves the guard for a moment and
//                      looks again, and that pause.
//
// Wake-ups are hand-offs: the releaser changes the words on behalf of the threads it wakes (woken
// readers are already counted in state; a woken writer finds state -1 with owner 0), so a woken
// reader returns without looking again and a woken writer only checks that the hand-off is there.
#pragma once

#include <windows.h>

#include <cstdint>

#include "qel_kobjects.h"
#include "qel_syswrap.h"
#include "sync/sync_internal.h"

namespace qel {

// Free, or handed off to a woken writer that has not run yet: the next writer takes it.
template <typename Words>
inline bool IsTakeableByWriter(const Words &w) {
  return w.state == 0 || (w.state == -1 && w.owner == 0);
}

// The wake half of every Access: the semaphore releases an operation decided on, made by
// FlushWakes once the guard is left. The words already record the hand-off, so the woken threads
// find it whenever they run, and no thread waits for the guard while its holder is in a system call.
// No operation both wakes others and sleeps.
class PendingWakes {
 public:
  PendingWakes(HANDLE reader_semaphore, HANDLE writer_semaphore)
      : reader_semaphore_(reader_semaphore), writer_semaphore_(writer_semaphore) {}
  void WakeReaders(uint32_t count) { readers_ += count; }
  void WakeWriter() { writer_ = true; }
  void FlushWakes() {
    if (writer_) QReleaseSemaphore(writer_semaphore_, 1, nullptr);
    if (readers_ > 0) QReleaseSemaphore(reader_semaphore_, static_cast<LONG>(readers_), nullptr);
    writer_ = false;
    readers_ = 0;
  }

 private:
  HANDLE reader_semaphore_;
  HANDLE writer_semaphore_;
  uint32_t readers_ = 0;
  bool writer_ = false;
};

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

// Free or shared, and (for a named element) no writer waiting.
template <typename Access, typename Words>
inline bool AdmitsNewReader(const Words &w) {
  return w.state >= 0 && (!Access::kReadersQueueBehindWriters || w.waitingWriters == 0);
}

// Before a thread registers as a waiter it gives a short hold a moment to end: a kernel wait and a
// wake-up cost thousands of times a guard pair. True (guard held) when the condition came true.
template <typename Access, typename Condition>
bool SpinBeforeSleeping(Access &lock, Condition condition) {
  for (int turn = 0; turn < Access::kSpinsBeforeSleeping; ++turn) {
    lock.PauseOutsideGuard();
    if (condition()) return true;
  }
  return false;
}

template <typename Access>
int AcquireShared(Access &lock) {
  auto &w = lock.words();
  if (AdmitsNewReader<Access>(w)) {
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
  if (SpinBeforeSleeping(lock,
                         [&w] { return AdmitsNewReader<Access>(w) && w.state < kMostSyncHolds; })) {
    ++w.state;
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
    if (!SpinBeforeSleeping(lock, [&w] { return IsTakeableByWriter(w); })) WaitAsWriter(lock);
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
