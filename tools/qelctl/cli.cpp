/*
 * Turns a qelctl command line into checked values and gives commands a shared way to print, fail
 * and be stopped. ParseArguments sorts words into positionals and options, which Value and Values
 * then look up by name; ForOption and InstallStop build on that lookup and on the number parsers.
 * The stop lives in two process-wide variables, an event handle and a counter, which the console
 * handler changes on a thread of its own. Stop::Install has to succeed before a command waits on
 * the event, as HoldUntilDone does.
 */
#include "cli.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "common/errors.h"
#include "common/text.h"
#include "os/os_internal.h"
#include "qel_syswrap.h"

namespace qelctl {

using qeltool::Utf8;

namespace {

HANDLE StopEvent = nullptr;
// Raised only by the console handler, so a stop signalled through the named event leaves it as it
// was.
volatile LONG StopRequests = 0;

// The system calls this on a separate thread, hence the interlocked increment. Counting before
// signalling means that a waiter woken by this SetEvent already sees the request in requests().
// FALSE passes other events, such as closing the console, to the next handler.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  InterlockedIncrement(&StopRequests);
  SetEvent(StopEvent);
  return TRUE;
}

// Writes by length, so embedded zero bytes survive. The flush matters when the stream is a pipe: a
// command may hold for hours after its last message.
void Write(FILE *stream, const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

bool Arguments::Has(const char *option) const { return Value(option) != nullptr; }

const std::wstring *Arguments::Value(const char *option) const {
  const std::wstring *found = nullptr;
  for (const auto &[name, value] : options_) {
    if (name == option) found = &value;
  }
  return found;
}

std::vector<std::wstring> Arguments::Values(const char *option) const {
  std::vector<std::wstring> values;
  for (const auto &[name, value] : options_) {
    if (name == option) values.push_back(value);
  }
  return values;
}

bool ParseArguments(const std::vector<std::wstring> &args, const std::vector<OptionRule> &rules,
                    Arguments *parsed, std::string *error) {
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring &arg = args[i];
    // A lone "-", an empty string and everything after "--" land here. A positional that begins
    // with a dash, such as "-5", therefore has to follow "--".
    if (options_ended || arg.size() < 2 || arg[0] != L'-') {
      parsed->positional.push_back(arg);  // "-" (stdin) is a positional argument
      continue;
    }
    if (arg == L"--") {
      options_ended = true;
      continue;
    }
    // Handled before the rules are searched, so a command need not list its help options.
    if (arg == L"-h" || arg == L"--help") {
      parsed->help = true;
      continue;
    }
    // "--for=5" and "--for 5" both work.
    std::wstring name = arg, value;
    // Splits at the first "=", so "--stop-event=a=b" gives the value "a=b".
    const size_t equals = arg.find(L'=');
    const bool inline_value = equals != std::wstring::npos;
    if (inline_value) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const OptionRule *rule = nullptr;
    for (const auto &candidate : rules) {
      if (qeltool::WideFromUtf8(candidate.name) == name) rule = &candidate;
    }
    if (rule == nullptr) {
      *error = "unknown option " + qeltool::Utf8(name);
      return false;
    }
    if (!rule->takes_value) {
      if (inline_value) {
        *error = std::string("option ") + rule->name + " takes no value";
        return false;
      }
      parsed->options_.emplace_back(rule->name, L"");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        *error = std::string("option ") + rule->name + " needs a value";
        return false;
      }
      // Takes the next word whatever it looks like: in "--for --help", "--help" becomes the value
      // and no help is asked for.
      value = args[++i];
    }
    parsed->options_.emplace_back(rule->name, value);
  }
  return true;
}

void Out(const std::string &text) { Write(stdout, text); }
void Err(const std::string &text) { Write(stderr, text); }

int UsageError(const Context &context, const std::string &message) {
  const std::string path = context.command->path;
  Err("qelctl " + path + ": " + message + "\n" + "usage: qelctl " + path + " " +
      context.command->synopsis + "\n" + "('qelctl " + path + " --help' tells more)\n");
  return kExitUsage;
}

int Failure(const Context &context, const std::string &message) {
  Err(std::string("qelctl ") + context.command->path + ": " + message + "\n");
  return kExitFailure;
}

std::string CallFailed(const std::string &call, DWORD error) {
  return call + " failed: " + qeltool::DescribeError(error);
}

bool ParseNumber(const std::wstring &text, unsigned long long minimum, unsigned long long maximum,
                 unsigned long long *value) {
  // Nineteen digits at most keep the sum below from overflowing: 9999999999999999999 still fits in
  // 64 bits, while twenty digits might not.
  if (text.empty() || text.size() > 19) return false;
  unsigned long long result = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    result = result * 10 + static_cast<unsigned>(c - L'0');
  }
  if (result < minimum || result > maximum) return false;
  *value = result;
  return true;
}

bool ParseSeconds(const std::wstring &text, DWORD *milliseconds) {
  constexpr unsigned long long kDaySeconds = 86400;
  const size_t dot = text.find(L'.');
  unsigned long long whole = 0, fraction = 0;
  // Without a dot, substr(0, npos) is the whole text. ".5" fails here because its whole part is
  // empty.
  if (!ParseNumber(text.substr(0, dot), 0, kDaySeconds, &whole)) return false;
  if (dot != std::wstring::npos) {
    std::wstring digits = text.substr(dot + 1);
    if (digits.empty() || digits.size() > 3) return false;
    // Pads on the right to get milliseconds: "0.5" gives "500", so 500 ms, and "2.05" gives "050",
    // so 2050 ms.
    digits.resize(3, L'0');
    if (!ParseNumber(digits, 0, 999, &fraction)) return false;
  }
  const unsigned long long total = whole * 1000 + fraction;
  // The whole part alone may be 86400, so "86400.001" is caught only here. The limit of 86400000
  // ms also stays well below INFINITE.
  if (total > kDaySeconds * 1000) return false;
  *milliseconds = static_cast<DWORD>(total);
  return true;
}

// The whole content of a file, or of stdin for "-"; false with a message.
bool ReadInput(const std::wstring &source, std::string *data, std::string *error) {
  data->clear();
  if (source == L"-") {
    // Text mode would turn CR LF into LF and end the input at a Ctrl+Z byte.
    _setmode(_fileno(stdin), _O_BINARY);
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) data->append(chunk, got);
    if (std::ferror(stdin)) {
      *error = "stdin could not be read";
      return false;
    }
    return true;
  }
  qel::UniqueFileHandle file(TCreateFile(source.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    *error = CallFailed("opening " + Utf8(source), GetLastError());
    return false;
  }
  DWORD high = 0;
  const DWORD low = QGetFileSize(file.get(), &high);
  // INVALID_FILE_SIZE is also a possible low half of a real size, so only the last error tells a
  // failure apart.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    *error = CallFailed("reading the size of " + Utf8(source), GetLastError());
    return false;
  }
  if (high != 0 || low > 0x7FFFFFFF) {
    *error = Utf8(source) + " is larger than a version can be here (2 GiB)";
    return false;
  }
  data->resize(low);
  DWORD read = 0;
  // An empty file skips the read and succeeds with empty data; a read shorter than the size counts
  // as a failure.
  if (low > 0 && (!ReadFile(file.get(), data->data(), low, &read, nullptr) || read != low)) {
    *error = CallFailed("reading " + Utf8(source), GetLastError());
    return false;
  }
  return true;
}

bool Stop::Install(const std::wstring *event_name, std::string *error) {
  // Manual reset: once set, the event stays set, so later waits return at once and a stop
  // requested before the wait is not lost.
  StopEvent =
      CreateEventW(nullptr, TRUE, FALSE, event_name != nullptr ? event_name->c_str() : nullptr);
  if (StopEvent == nullptr) {
    *error = CallFailed("CreateEventW(\"" + qeltool::Utf8(*event_name) + "\")", GetLastError());
    return false;
  }
  // A process without a console has no Ctrl+C to receive; the stop event still works.
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  return true;
}

bool Stop::Wait(DWORD timeout_ms) {
  return WaitForSingleObject(StopEvent, timeout_ms) == WAIT_OBJECT_0;
}
HANDLE Stop::event() { return StopEvent; }
long Stop::requests() { return StopRequests; }

bool HoldUntilDone(const DWORD *for_ms) {
  return !Stop::Wait(for_ms != nullptr ? *for_ms : INFINITE);
}

// Without --for, *milliseconds stays untouched, so callers look at *has_value first.
bool ForOption(const Context &context, DWORD *milliseconds, bool *has_value, int *exit_code) {
  const std::wstring *value = context.args.Value("--for");
  *has_value = value != nullptr;
  if (value != nullptr && !ParseSeconds(*value, milliseconds)) {
    *exit_code = UsageError(context, "--for takes a number of seconds from 0 to 86400 (\"" +
                                         qeltool::Utf8(*value) + "\" is none)");
    return false;
  }
  return true;
}

bool InstallStop(const Context &context, int *exit_code) {
  std::string error;
  const std::wstring *name = context.args.Value("--stop-event");
  // "--stop-event=" passes the parser with an empty value and is refused here.
  if (name != nullptr && name->empty()) {
    *exit_code = UsageError(context, "--stop-event needs an event name");
    return false;
  }
  if (!Stop::Install(name, &error)) {
    *exit_code = Failure(context, error);
    return false;
  }
  return true;
}

}  // namespace qelctl
