// Makes a race certain instead of likely: threads park at the racy point (a hook or a caller routine
// the library calls there) until every one of them has arrived, then go on together.
//
// Where the code under test holds its lock at that point, only one thread can ever be there: it waits
// out `patience_ms` alone and then opens the rendezvous for the rest of the round, so a correct lock
// costs one bounded wait per round. Where the lock is missing, every thread arrives, they are all
// inside the window at once, and the test's accounting (every value back exactly once) fails.
// most_inside() says how many were ever inside together: 1 under a working lock. The wait's length
// decides no verdict; it only bounds how long a correct run waits for racers that cannot come.
#pragma once

#include <windows.h>

#include <atomic>

namespace qeltest {

class Rendezvous {
 public:
  Rendezvous(int parties, DWORD patience_ms)
      : parties_(parties), patience_ms_(patience_ms), open_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Rendezvous() { CloseHandle(open_); }
  Rendezvous(const Rendezvous &) = delete;
  Rendezvous &operator=(const Rendezvous &) = delete;

  void Arrive() {
    const int inside = inside_.fetch_add(1) + 1;
    int most = most_inside_.load();
    while (inside > most && !most_inside_.compare_exchange_weak(most, inside)) {
    }
    if (arrived_.fetch_add(1) + 1 >= parties_ || WaitForSingleObject(open_, patience_ms_) != WAIT_OBJECT_0) {
      SetEvent(open_);
    }
    inside_.fetch_sub(1);
  }

  int most_inside() const { return most_inside_.load(); }

  // A hook routine for the library's seams (frame/seams.h): context is the Rendezvous.
  static void ArriveAt(void *rendezvous) { static_cast<Rendezvous *>(rendezvous)->Arrive(); }

 private:
  const int parties_;
  const DWORD patience_ms_;
  HANDLE open_;
  std::atomic<int> arrived_{0};
  std::atomic<int> inside_{0};
  std::atomic<int> most_inside_{0};
};

}  // namespace qeltest
