// The controller role: starts the workers, kills them at random moments and starts replacements,
// serves the administration, and at every epoch's end (and at the run's end) parks every worker and
// proves that nothing was lost, torn, leaked or wedged.
#pragma once

#include <cstdint>
#include <string>

namespace qelsoak {

struct Options {
  int workers = 8;
  int threads = 4;
  int elements = 3;
  int heaps = 4;
  int blocks = 4;
  uint32_t seconds = 60;
  uint32_t seed = 0;  // 0: chosen from the clock (and printed)
  uint32_t epoch_seconds = 8;
  uint32_t kill_min_ms = 100;
  uint32_t kill_max_ms = 500;
  uint32_t wedge_seconds = 30;  // a wait longer than this is a wedge
  bool verbose = false;
};

int RunController(const Options &options);

}  // namespace qelsoak
