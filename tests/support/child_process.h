// Cross-process tests: the test program starts copies of itself in named child roles.
//
//   QEL_CHILD_ROLE(writer) { ... return 0; }          // runs in the child; argc/argv are the role's
//   auto child = qeltest::SpawnChild(L"writer", {L"heap-name"});
//   EXPECT_EQ(child.Wait(10000), 0);
//
// A child is started as "<this exe> --qel-child <role> <args...>"; the test main dispatches to the
// role and exits with its result, without running any test.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/command_line.h"

namespace qeltest {

using ChildRoleFunction = int (*)(int argc, wchar_t **argv);

struct ChildRoleRegistrar {
  ChildRoleRegistrar(const wchar_t *name, ChildRoleFunction function);
};

// Runs the role named on the command line, if any; returns true (and sets *exit_code) when this
// process is a child.
bool RunChildRoleIfRequested(int *exit_code);

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(PROCESS_INFORMATION info) : process_(info.hProcess), thread_(info.hThread),
                                                     id_(info.dwProcessId) {}
  ChildProcess(ChildProcess &&other) noexcept { *this = std::move(other); }
  ChildProcess &operator=(ChildProcess &&other) noexcept;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess();

  bool started() const { return process_ != nullptr; }
  HANDLE handle() const { return process_; }
  DWORD id() const { return id_; }
  // The exit code, or -1 when the child has not ended within timeout_ms (it is then left running).
  long Wait(DWORD timeout_ms);
  void Terminate(UINT exit_code = 1);

 private:
  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD id_ = 0;
};

ChildProcess SpawnChild(const std::wstring &role, std::initializer_list<std::wstring> args = {});
ChildProcess SpawnChild(const std::wstring &role, const std::vector<std::wstring> &args);

// One argument as CommandLineToArgvW reads it back (the tools' routine).
using qeltool::QuoteArgument;

// The full path of the running test program.
std::wstring SelfPath();
// A name unique to this process and call, for kernel objects and files of one test.
std::wstring UniqueName(const std::wstring &stem);

}  // namespace qeltest

#define QEL_CHILD_ROLE(name)                                                                 \
  static int QelChildRole_##name(int argc, wchar_t **argv);                                  \
  static ::qeltest::ChildRoleRegistrar QelChildRoleRegistrar_##name(L## #name, QelChildRole_##name); \
  static int QelChildRole_##name([[maybe_unused]] int argc, [[maybe_unused]] wchar_t **argv)

// In a child role: a failed check ends the role with its own exit code, so the parent's message
// says which check failed.
#define QEL_CHILD_CHECK(condition, code) \
  do {                                   \
    if (!(condition)) return code;       \
  } while (0)
