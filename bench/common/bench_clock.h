// The benchmarks' clock: the performance counter in nanoseconds.
#pragma once

#include <windows.h>

namespace qelbench {

inline double NowNs() {
  static const double ns_per_tick = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1e9 / static_cast<double>(frequency.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * ns_per_tick;
}

}  // namespace qelbench
