/*
 * Starts copies of the test program and runs the requested role inside them. Registrars fill a map
 * from role name to function, SpawnChild writes marker, role and arguments into a command line,
 * and the copy's RunChildRoleIfRequested parses them back and calls the mapped function.
 */
#include "support/child_process.h"

#include <shellapi.h>

#include <atomic>
#include <map>

namespace qeltest {
namespace {

// The function-local static is built on first use, so registrars in other source files can insert
// during static initialization in whatever order they run.
std::map<std::wstring, ChildRoleFunction> &Roles() {
  static std::map<std::wstring, ChildRoleFunction> roles;
  return roles;
}

}  // namespace

ChildRoleRegistrar::ChildRoleRegistrar(const wchar_t *name, ChildRoleFunction function) {
  Roles()[name] = function;
}

bool RunChildRoleIfRequested(int *exit_code) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3 || std::wstring(argv[1]) != L"--qel-child") {
    if (argv != nullptr) LocalFree(argv);
    return false;
  }
  // With `--qel-child writer heap-name` argc is 4, so the role gets argc 1 and argv[0] is
  // heap-name; an unknown role gives exit code 97.
  auto found = Roles().find(argv[2]);
  *exit_code = found == Roles().end() ? 97 : found->second(argc - 3, argv + 3);
  LocalFree(argv);
  return true;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    process_ = other.process_;
    thread_ = other.thread_;
    id_ = other.id_;
    other.process_ = other.thread_ = nullptr;
    other.id_ = 0;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (thread_ != nullptr) CloseHandle(thread_);
  if (process_ != nullptr) CloseHandle(process_);
  process_ = thread_ = nullptr;
}

long ChildProcess::Wait(DWORD timeout_ms) {
  if (process_ == nullptr) return -1;
  if (WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<long>(code);
}

void ChildProcess::Terminate(UINT exit_code) {
  if (process_ == nullptr) return;
  TerminateProcess(process_, exit_code);
  // TerminateProcess returns before the process has ended, so this waits for the end itself.
  WaitForSingleObject(process_, INFINITE);
}

std::wstring SelfPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A truncated path returns the whole buffer size, so only a smaller n is complete; otherwise
    // the buffer doubles, 260 to 520 and so on.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

ChildProcess SpawnChild(const std::wstring &role, const std::vector<std::wstring> &args) {
  std::wstring command = QuoteArgument(SelfPath()) + L" --qel-child " + QuoteArgument(role);
  for (const auto &arg : args) command += L" " + QuoteArgument(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return ChildProcess();
  }
  return ChildProcess(info);
}

ChildProcess SpawnChild(const std::wstring &role, std::initializer_list<std::wstring> args) {
  return SpawnChild(role, std::vector<std::wstring>(args));
}

// The process id separates concurrent processes, and the atomic counter separates calls within one
// tick.
std::wstring UniqueName(const std::wstring &stem) {
  static std::atomic<unsigned> counter{0};
  return stem + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount()) +
         L"_" + std::to_wstring(counter++);
}

}  // namespace qeltest
