// qelctl's command line: the command table, option parsing, messages and exit codes, output, and
// the stop that ends a command which holds something (Ctrl+C, Ctrl+Break, --for, --stop-event).
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qelctl {

// Exit codes, the same for every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the library, the system or the shared state reported a failure
constexpr int kExitUsage = 2;    // the command line is wrong

struct OptionRule {
  const char *name;  // "--for"
  bool takes_value;
};

// One command's parsed arguments.
class Arguments {
 public:
  bool help = false;
  std::vector<std::wstring> positional;

  bool Has(const char *option) const;
  // The last value given for the option, or NULL.
  const std::wstring *Value(const char *option) const;
  // Every value given for a repeatable option, in order.
  std::vector<std::wstring> Values(const char *option) const;

 private:
  friend bool ParseArguments(const std::vector<std::wstring> &, const std::vector<OptionRule> &,
                             Arguments *, std::string *);
  std::vector<std::pair<std::string, std::wstring>> options_;
};

// Options before, between or after the positional arguments; "--" ends the options; "-h" and
// "--help" ask for the command's help. false with a message for an unknown option or a missing
// value.
bool ParseArguments(const std::vector<std::wstring> &args, const std::vector<OptionRule> &rules,
                    Arguments *parsed, std::string *error);

struct Command;

// What a command's routine is handed.
struct Context {
  const Command *command;
  Arguments args;
};

struct Command {
  const char *path;      // "heap publish"
  const char *synopsis;  // "NAME FILE|- [--global] [--files] [--for SECONDS] [--stop-event NAME]"
  const char *summary;   // one line for the command list
  std::string details;   // the rest of its --help
  std::vector<OptionRule> options;
  int (*run)(Context &context);
};

// ---- output (UTF-8; stdout and stderr in binary mode, lines end in "\n")

void Out(const std::string &text);
void Err(const std::string &text);

// "qelctl heap cat: <message>" on stderr, the usage line and where help is; returns kExitUsage.
int UsageError(const Context &context, const std::string &message);
// "qelctl heap cat: <message>" on stderr; returns kExitFailure.
int Failure(const Context &context, const std::string &message);
// "<call> failed: ERROR_FILE_NOT_FOUND (2): The system cannot find the file specified."
std::string CallFailed(const std::string &call, DWORD error);

// ---- argument values

// A whole number of seconds, or a decimal with up to three places ("0.5"), up to a day; false
// otherwise.
bool ParseSeconds(const std::wstring &text, DWORD *milliseconds);
// A decimal number in [minimum, maximum]; false otherwise.
bool ParseNumber(const std::wstring &text, unsigned long long minimum, unsigned long long maximum,
                 unsigned long long *value);

// The whole content of a file (opened with the library's TCreateFile), or of stdin for "-"; false
// with a message.
bool ReadInput(const std::wstring &source, std::string *data, std::string *error);

// ---- ending a hold

// The one stop of the process. Ctrl+C and Ctrl+Break set it; with --stop-event NAME, setting the
// named event (made by whichever side comes first) is the same stop, so a script or another
// program can end a command the way an operator's Ctrl+C does. Counts the stop requests, so a
// command may treat a second one more forcefully.
class Stop {
 public:
  // Sets up the stop; false with a message when the named event cannot be made.
  static bool Install(const std::wstring *event_name, std::string *error);
  // Waits until a stop is requested or timeout_ms passed (INFINITE: only the stop); true for a
  // stop.
  static bool Wait(DWORD timeout_ms);
  static bool Requested() { return Wait(0); }
  static HANDLE event();
  static long requests();
};

// Waits for the hold's end: --for SECONDS when given (as milliseconds), else the stop alone. true
// when the time ran out, false when a stop ended it.
bool HoldUntilDone(const DWORD *for_ms);

// The --for value of a command, parsed: false (with the usage error reported in *exit_code) when it
// is malformed; *has_value tells whether it was given.
bool ForOption(const Context &context, DWORD *milliseconds, bool *has_value, int *exit_code);
// Installs the stop with the command's --stop-event, if any; false with *exit_code set on failure.
bool InstallStop(const Context &context, int *exit_code);

}  // namespace qelctl
