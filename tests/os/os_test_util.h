// Small helpers shared by the OS layer's tests.
#pragma once

#include <clocale>
#include <string>

#include "support/text.h"

namespace qeltest {

// Switches the runtime's locale for one test and restores "C" afterwards.
class RuntimeLocale {
 public:
  explicit RuntimeLocale(const char *name) { ok_ = setlocale(LC_ALL, name) != nullptr; }
  ~RuntimeLocale() { setlocale(LC_ALL, "C"); }
  RuntimeLocale(const RuntimeLocale &) = delete;
  RuntimeLocale &operator=(const RuntimeLocale &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

using qeltest::Narrow;

}  // namespace qeltest
