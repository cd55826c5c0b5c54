// Small helpers shared by the OS layer's tests.
#pragma once

#include <clocale>
#include <string>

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

// ASCII-only narrowing, for names the tests make themselves.
inline std::string Narrow(const std::wstring &wide) { return std::string(wide.begin(), wide.end()); }

}  // namespace qeltest
