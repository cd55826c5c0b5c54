// What the running system says about itself, read the way the version detection reads it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qeltest {

struct ReportedSystem {
  OSVERSIONINFOEXW info = {};
  bool extended = false;  // the 284-byte record was accepted
  uint32_t architecture = 0;
};

inline ReportedSystem ReadReportedSystem() {
  ReportedSystem r;
  r.info.dwOSVersionInfoSize = sizeof(r.info);
  r.extended = GetVersionExW(reinterpret_cast<OSVERSIONINFOW *>(&r.info)) != FALSE;
  SYSTEM_INFO si = {};
  GetNativeSystemInfo(&si);
  r.architecture = si.wProcessorArchitecture;
  return r;
}

}  // namespace qeltest
