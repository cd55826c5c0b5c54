/*
 * Runs the demonstration's other processes and keeps its score. Copies of the running program and
 * qelctl.exe are both launched through one start routine, and processes that share a base name
 * keep in step by setting and awaiting named events. A copy writes straight to the inherited
 * standard output, while qelctl's output comes back through a pipe and is printed indented. Check
 * results collect in one process-wide list, which the final report turns into the verdict.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "common/command_line.h"
#include "common/text.h"
#include "demo.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_security.h"
#include "qel_syswrap.h"

namespace qeldemo {

namespace {

struct CheckResult {
  bool passed;
  std::string what;
};
std::vector<CheckResult> &Checks() {
  static std::vector<CheckResult> checks;
  return checks;
}

// Keeps the trailing backslash, so a file name can be appended directly: "C:\t\qeldemo.exe" gives
// "C:\t\". Without any backslash, npos + 1 wraps to 0 and the result is empty.
std::wstring ExecutableDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = TGetModuleFileName(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L'\\') + 1);
}

// An inheritable copy of a standard handle, for a child's standard handles.
HANDLE InheritableCopy(DWORD which) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &copy, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  return copy;
}

// Returns the process handle, which the caller must close, or nullptr on failure. Both output
// handles must be inheritable, or the child cannot use them.
HANDLE Start(const std::wstring &program, const std::vector<std::string> &args, HANDLE output,
             HANDLE error) {
  // The quoted program path becomes the child's argv[0], so the first of args arrives as argv[1],
  // where main looks for "--role".
  std::wstring command = L"\"" + program + L"\"";
  for (const auto &arg : args) command += L" " + qeltool::QuoteArgument(qeltool::WideFromUtf8(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write to its command line, hence the mutable buffer. TRUE passes on every
  // inheritable handle of this process, not just the two named in startup.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return nullptr;
  }
  QCloseHandle(info.hThread);
  return info.hProcess;
}

struct PipeReader {
  HANDLE pipe;
  std::string text;
};

// Runs on its own thread so that a child with much output cannot block on a full pipe while
// RunQelctl waits for it to exit. The loop ends when ReadFile fails, which happens once the last
// write handle is closed and the pipe is drained.
DWORD WINAPI ReadAll(void *parameter) {
  auto *reader = static_cast<PipeReader *>(parameter);
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(reader->pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
    reader->text.append(chunk, got);
  return 0;
}

}  // namespace

void Say(const char *role, const std::string &text) {
  std::string line = std::string("[") + role + "]";
  // Pads the label to 12 columns: "[demo]" gets six spaces, "[publisher]" one.
  if (line.size() < 12) line.resize(12, ' ');
  line += text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

void Section(const std::string &title) {
  const std::string line = "\n== " + title + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

// The event is manual-reset and nothing here resets it, so a step signalled early still lets a
// later Await through, and one signal releases several waiters, such as both readers. Each base
// and tag pair therefore serves for one step only. The cached handle stays open, which keeps the
// event and its state alive until the other side opens it.
HANDLE StepEvent(const std::string &base, const std::string &tag) {
  static std::map<std::string, HANDLE> events;
  const std::string name = base + "_" + tag;
  auto found = events.find(name);
  if (found != events.end()) return found->second;
  HANDLE event = QCreateEvent(GetNULLSecurityAttr(), TRUE, FALSE, name.c_str(), QEL_SCOPE_LOCAL);
  events[name] = event;
  return event;
}

void Signal(const std::string &base, const std::string &tag) { QSetEvent(StepEvent(base, tag)); }

bool Await(const char *role, const std::string &base, const std::string &tag, DWORD timeout_ms) {
  if (QWaitForSingleObject(StepEvent(base, tag), timeout_ms) == WAIT_OBJECT_0) return true;
  Say(role, "gave up waiting for step \"" + tag + "\"");
  return false;
}

Role::Role(const std::string &role, const std::vector<std::string> &args) : name_(role) {
  wchar_t self[MAX_PATH];
  const DWORD length = TGetModuleFileName(nullptr, self, MAX_PATH);
  std::vector<std::string> all = {"--role", role};
  all.insert(all.end(), args.begin(), args.end());
  // These copies close when the constructor returns; by then the child has inherited its own.
  qel::UniqueHandle output(InheritableCopy(STD_OUTPUT_HANDLE));
  qel::UniqueHandle error(InheritableCopy(STD_ERROR_HANDLE));
  process_ = Start(std::wstring(self, length), all, output.get(), error.get());
  if (process_ == nullptr)
    Say("demo", "could not start the " + role + " (error " + std::to_string(GetLastError()) + ")");
}

Role::~Role() {
  if (process_ == nullptr) return;
  // A zero time-out only asks whether the process is still running, so a role that has ended is
  // not reported or terminated.
  if (QWaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    Say("demo", "stopping the " + name_ + ", which did not end");
    TerminateProcess(process_, 99);
    QWaitForSingleObject(process_, kStepTimeoutMs);
  }
  QCloseHandle(process_);
}

// Gives -1 when the process never started or did not end in time. The process is left running
// then, and the destructor stops it.
long Role::Wait(DWORD timeout_ms) {
  if (process_ == nullptr || QWaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<long>(code);
}

long RunQelctl(const std::vector<std::string> &args) {
  std::string shown = "$ qelctl";
  for (const auto &arg : args) shown += " " + arg;
  Say("demo", shown);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return -1;
  qel::UniqueHandle reading(read_end);
  // Only the write end is meant for the child, but the pipe was created with both ends
  // inheritable.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE process = Start(ExecutableDirectory() + L"qelctl.exe", args, write_end, write_end);
  QCloseHandle(write_end);  // the child's copy is the pipe's last writer
  if (process == nullptr) {
    Say("demo", "  qelctl.exe could not be started beside qeldemo.exe (error " +
                    std::to_string(GetLastError()) + ")");
    return -1;
  }
  qel::UniqueHandle owner(process);
  PipeReader reader{read_end, {}};
  qel::UniqueHandle thread(QCreateThread(nullptr, 0, &ReadAll, &reader, 0, nullptr));
  long code = -1;
  if (QWaitForSingleObject(process, kStepTimeoutMs) == WAIT_OBJECT_0) {
    DWORD exit_code = 0;
    GetExitCodeProcess(process, &exit_code);
    code = static_cast<long>(exit_code);
  } else {
    TerminateProcess(process, 99);
  }
  // The process may have exited with output still in the pipe, so the text is used after the
  // reader has drained it.
  if (thread) QWaitForSingleObject(thread.get(), kStepTimeoutMs);
  std::string text;
  size_t start = 0;
  // A final newline adds no empty line: for "a\n" the first pass sets start to 2, the size, and
  // the loop ends.
  while (start < reader.text.size()) {
    size_t end = reader.text.find('\n', start);
    if (end == std::string::npos) end = reader.text.size();
    text += "            | " + reader.text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  if (code != 0) text += "            (exit code " + std::to_string(code) + ")\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
  return code;
}

// A failed check does not stop the demonstration; it is reported at once and again in the closing
// list.
void Check(bool passed, const std::string &what) {
  Checks().push_back({passed, what});
  if (!passed) Say("demo", "CHECK FAILED: " + what);
}

bool ReportChecks() {
  Section("what it showed");
  size_t failed = 0;
  for (const auto &check : Checks()) {
    Say(check.passed ? "ok" : "FAILED", check.what);
    if (!check.passed) ++failed;
  }
  const std::string verdict =
      failed == 0 ? "qeldemo: all " + std::to_string(Checks().size()) + " checks passed\n"
                  : "qeldemo: " + std::to_string(failed) + " of " +
                        std::to_string(Checks().size()) + " checks FAILED\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), verdict.data(), static_cast<DWORD>(verdict.size()),
            &written, nullptr);
  return failed == 0;
}

// The process id keeps the object names of simultaneous runs apart. Roles have ids of their own,
// so they receive the finished names as arguments.
std::string RunStem() { return "qeldemo_" + std::to_string(GetCurrentProcessId()); }

}  // namespace qeldemo
