// Holds a lock handle (a critical section from QInitializeCriticalSection) for a scope, so that
// every early return leaves the lock.
#pragma once

#include "qel_locks.h"

namespace qel {

class LockHold {
 public:
  explicit LockHold(QelLockHandle lock) : lock_(lock) { QEnterCriticalSection(lock_); }
  ~LockHold() { QLeaveCriticalSection(lock_); }
  LockHold(const LockHold &) = delete;
  LockHold &operator=(const LockHold &) = delete;

 private:
  QelLockHandle lock_;
};

}  // namespace qel
