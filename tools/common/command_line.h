// Command lines for child processes, shared by the tools and the test programs that start them.
#pragma once

#include <string>

namespace qeltool {

// One argument as CommandLineToArgvW (and the runtime's parser) reads it back: quoted when it is
// empty or holds a space, a tab or a quote, with backslashes doubled where they precede a quote or
// the closing quote.
inline std::wstring QuoteArgument(const std::wstring &arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

}  // namespace qeltool
