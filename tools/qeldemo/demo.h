// qeldemo's parts and what they share: output lines that several processes write to one console
// without mixing, the demo's steps between processes (named events through the library's
// wrappers), its roles (copies of qeldemo.exe), qelctl runs whose output is shown indented, and the
// checks whose failure fails the demonstration.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qeldemo {

// Every wait between processes is bounded, so a fault ends the demo with a message, never a hang.
constexpr DWORD kStepTimeoutMs = 20000;

// One line "[role]      text" written with a single write, so lines of different processes never
// interleave.
void Say(const char *role, const std::string &text);
void Section(const std::string &title);

// The named manual-reset event "<base>_<tag>" (made by whichever side comes first, kept open for
// the process's life).
HANDLE StepEvent(const std::string &base, const std::string &tag);
void Signal(const std::string &base, const std::string &tag);
// false (with a message from role) when the event was not set within the step time-out.
bool Await(const char *role, const std::string &base, const std::string &tag,
           DWORD timeout_ms = kStepTimeoutMs);

// A role of this program started as another process ("qeldemo.exe --role NAME ARGS..."), writing to
// the same output; terminated if the demo leaves before it ended.
class Role {
 public:
  Role(const std::string &role, const std::vector<std::string> &args);
  Role(const Role &) = delete;
  Role &operator=(const Role &) = delete;
  ~Role();
  bool started() const { return process_ != nullptr; }
  // Its exit code, or -1 when it has not ended within the time-out.
  long Wait(DWORD timeout_ms = kStepTimeoutMs);

 private:
  std::string name_;
  HANDLE process_ = nullptr;
};

// Runs "qelctl ARGS" (beside qeldemo.exe), shows the command and its output indented, and returns
// its exit code (-1 when it could not run or did not end).
long RunQelctl(const std::vector<std::string> &args);

// The demonstration's checks: each one printed with its verdict at the end.
void Check(bool passed, const std::string &what);
// Prints the summary; true when every check passed.
bool ReportChecks();

// The parts.
void ShowBasics();
void ShowSharedHeap(int versions);
void ShowCrossProcessLock();
// A role by name with its arguments; the process's exit code (97 for an unknown role).
int RunRole(const std::string &role, const std::vector<std::string> &args);

// "qeldemo_<pid>": the stem of every object name of this run.
std::string RunStem();

}  // namespace qeldemo
