// Runs under Wine's heap checking (scripts/test.sh --heapcheck sets QEL_HEAPCHECK=1): every heap
// call then validates the whole heap, so a test of many allocations over a large heap takes hours.
// Such a test runs a smaller size in that run, enough to reach every path it checks, so heap
// checking still sees every test to its end; the normal run keeps the full size.
#pragma once

#include <cstdlib>
#include <cstring>

namespace qeltest {

inline bool HeapCheckRun() {
  const char *value = std::getenv("QEL_HEAPCHECK");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// full in a normal run, heap_check under heap checking.
template <typename T>
T SizeFor(T full, T heap_check) {
  return HeapCheckRun() ? heap_check : full;
}

}  // namespace qeltest
