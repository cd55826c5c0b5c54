// Stepping threads and processes in tests: named manual-reset events that one side signals and the
// other awaits, polling with a bound, and a child that is terminated if the test leaves early.
// Every wait is bounded and generous: a verdict never rests on how fast another process is.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <utility>

#include "support/child_process.h"

namespace qeltest {

constexpr DWORD kStepTimeoutMs = 15000;

// Polls until the condition holds or the time-out passes; true when it held.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD timeout_ms = kStepTimeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() > deadline) return false;
    Sleep(20);
  }
}

// Manual-reset named events "<base>_<tag>", created by whichever side comes first and kept open for
// the life of the process, so a signal is never lost with its last handle.
inline HANDLE StepEvent(const std::wstring &base, const wchar_t *tag) {
  static std::map<std::wstring, HANDLE> events;
  const std::wstring name = base + L"_" + tag;
  auto found = events.find(name);
  if (found != events.end()) return found->second;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  events[name] = event;
  return event;
}
inline void Signal(const std::wstring &base, const wchar_t *tag) { SetEvent(StepEvent(base, tag)); }
inline bool AwaitSignal(const std::wstring &base, const wchar_t *tag,
                        DWORD timeout_ms = kStepTimeoutMs) {
  return WaitForSingleObject(StepEvent(base, tag), timeout_ms) == WAIT_OBJECT_0;
}

// A child that is terminated if the test leaves before it ended.
class ScopedChild {
 public:
  explicit ScopedChild(ChildProcess child) : child_(std::move(child)) {}
  ~ScopedChild() {
    if (child_.started() && WaitForSingleObject(child_.handle(), 0) == WAIT_TIMEOUT) {
      child_.Terminate(99);
    }
  }
  ScopedChild(ScopedChild &&) = default;
  ChildProcess &operator*() { return child_; }
  ChildProcess *operator->() { return &child_; }

 private:
  ChildProcess child_;
};

}  // namespace qeltest
