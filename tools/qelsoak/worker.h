// The worker role: T threads, each doing a random mix of shared heap, sync element and
// administration work over the run's names, announcing on its board slot what it holds.
#pragma once

#include <string>

namespace qelsoak {

// Exit codes of a worker process.
constexpr int kWorkerClean = 0;
constexpr int kWorkerFoundViolation = 2;
constexpr int kWorkerSetupFailed = 3;
constexpr int kWorkerOrphaned = 4;  // the controller vanished, or the deadline passed
// The exit code the controller gives the workers it kills.
constexpr unsigned kKilledExitCode = 77;

int RunWorker(const std::string &tag, int worker, long generation);

}  // namespace qelsoak
