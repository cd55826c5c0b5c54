// The administration's service role, inside the controller (never killed): the administration's
// tables live in this one process. Worker threads are its clients: they put a request into their
// cell of the board and set the service event; service threads serve it with QELADM_* and set the
// cell's reply event. A housekeeping thread calls QELADM_CheckList.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "qel_shmadmin.h"

namespace qelsoak {

class Service {
 public:
  Service(Board *board, const std::string &tag);
  ~Service();
  // QELADM_Initialize, the service threads and the housekeeping thread. False when the
  // administration cannot be made.
  bool Start(HANDLE service_event, const std::vector<HANDLE> &reply_events);
  void Stop();
  // Stops and restarts housekeeping around an audit; Pause returns once no CheckList runs.
  void PauseHousekeeping();
  void ResumeHousekeeping();
  // With every client parked: frees every block and staging slot and checks that nothing of the
  // administration is left (every section gone, no staging number allocated that was not issued to
  // a client). Appends what it finds wrong to *violations.
  void Audit(std::vector<std::string> *violations);

  uint64_t requests_served() const { return served_; }
  uint64_t staging_left_by_clients() const { return staging_left_; }

 private:
  static DWORD WINAPI ServeMain(void *self);
  static DWORD WINAPI HousekeepingMain(void *self);
  void Serve();
  void Housekeep();
  void Perform(int cell_index, ServiceCell &cell);

  Board *board_;
  std::string tag_;
  HANDLE service_event_ = nullptr;
  std::vector<HANDLE> reply_events_;
  std::vector<HANDLE> threads_;
  volatile LONG quit_ = 0;
  volatile LONG housekeeping_paused_ = 0;
  volatile LONG housekeeping_idle_ = 0;
  SRWLOCK staging_lock_ = SRWLOCK_INIT;
  // Staging numbers handed to clients and not yet validated or invalidated.
  int issued_[QELADM_STAGING_SLOTS] = {};
  volatile LONG64 served_ = 0;
  uint64_t staging_left_ = 0;
};

}  // namespace qelsoak
