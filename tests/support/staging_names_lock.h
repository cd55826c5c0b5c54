// The administration's staging section names are fixed ("QELADM_SHM_NAME_<n>"), so two test
// processes staging at once would share sections: each test that stages, in any test program, holds
// this lock (a mutex of the session, across processes) for its whole run.
#pragma once

#include <windows.h>

namespace qeltest {

class StagingNamesLock {
 public:
  StagingNamesLock() {
    mutex_ = CreateMutexW(nullptr, FALSE, L"qeltest_qeladm_staging_names");
    const DWORD wait = mutex_ != nullptr ? WaitForSingleObject(mutex_, 120000) : WAIT_FAILED;
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  }
  StagingNamesLock(const StagingNamesLock &) = delete;
  StagingNamesLock &operator=(const StagingNamesLock &) = delete;
  ~StagingNamesLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace qeltest
