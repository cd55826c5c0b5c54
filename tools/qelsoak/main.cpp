// qelsoak: a multi-process soak of qelalloc.dll with crashes. Worker processes do a random mix of
// shared heap, sync element and administration work over a few shared names while the controller
// kills them at random moments; every epoch ends with a proof that nothing was lost, torn, leaked
// or wedged. Exit code 0 when the run found nothing wrong, 1 when it did, 3 when it could not start.
//
//   qelsoak [--workers P] [--threads T] [--seconds S] [--seed X] [--elements E] [--heaps H]
//           [--blocks B] [--epoch-seconds N] [--kill-ms MIN MAX] [--wedge-seconds W] [--verbose]
//   qelsoak --worker TAG INDEX GENERATION      (started by the controller)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"
#include "controller.h"
#include "worker.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: qelsoak [--workers P] [--threads T] [--seconds S] [--seed X] [--elements E]\n"
               "               [--heaps H] [--blocks B] [--epoch-seconds N] [--kill-ms MIN MAX]\n"
               "               [--wedge-seconds W] [--verbose]\n");
}

bool ParseNumber(const char *text, unsigned long low, unsigned long high, unsigned long *value) {
  char *end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace qelsoak;
  if (argc == 5 && std::strcmp(argv[1], "--worker") == 0) {
    return RunWorker(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  }
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    unsigned long value = 0;
    auto number = [&](unsigned long low, unsigned long high) {
      if (i + 1 >= argc || !ParseNumber(argv[++i], low, high, &value)) {
        std::fprintf(stderr, "qelsoak: %s needs a number from %lu to %lu\n", arg.c_str(), low, high);
        std::exit(3);
      }
      return value;
    };
    if (arg == "--workers") {
      options.workers = static_cast<int>(number(1, kMaxWorkers));
    } else if (arg == "--threads") {
      options.threads = static_cast<int>(number(1, kMaxThreads));
    } else if (arg == "--seconds") {
      options.seconds = number(1, 7 * 24 * 3600);
    } else if (arg == "--seed") {
      options.seed = number(1, 0xFFFFFFFFul);
    } else if (arg == "--elements") {
      options.elements = static_cast<int>(number(1, kMaxElements));
    } else if (arg == "--heaps") {
      options.heaps = static_cast<int>(number(1, kMaxHeaps));
    } else if (arg == "--blocks") {
      options.blocks = static_cast<int>(number(1, kMaxBlocks));
    } else if (arg == "--epoch-seconds") {
      options.epoch_seconds = number(1, 3600);
    } else if (arg == "--kill-ms") {
      options.kill_min_ms = number(1, 600000);
      options.kill_max_ms = number(options.kill_min_ms, 600000);
    } else if (arg == "--wedge-seconds") {
      options.wedge_seconds = number(1, 3600);
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      Usage();
      return 3;
    }
  }
  return RunController(options);
}
