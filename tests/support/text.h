// ASCII-only conversions for names and paths the tests make themselves.
#pragma once

#include <string>

namespace qeltest {

inline std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

inline std::string Narrow(const std::wstring &text) {
  std::string result;
  for (wchar_t c : text) result += static_cast<char>(c);
  return result;
}

}  // namespace qeltest
