// Running qelctl.exe (beside the test program) as a real process: its exit code, its stdout and its
// stderr, separately, with an optional stdin and working directory. A run in the background can be
// waited on for a line of output. Every wait is bounded.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "support/process_steps.h"
#include "support/text.h"

namespace tooltest {

// What every test of the tools uses: "using namespace tooltest;" brings them in.
using qeltest::AwaitSignal;
using qeltest::kStepTimeoutMs;
using qeltest::Narrow;
using qeltest::ScopedChild;
using qeltest::Signal;
using qeltest::Widen;

struct Output {
  long exit_code = -1;  // -1: it did not end within the time-out (then it was terminated)
  std::string out;
  std::string err;

  Json json() const { return Json::Parse(out); }
};

struct RunOptions {
  std::string input;       // written to its stdin, which is then closed
  std::wstring directory;  // working directory, the test's when empty
};

std::wstring QelctlPath();

class QelctlProcess {
 public:
  explicit QelctlProcess(const std::vector<std::wstring> &args, const RunOptions &options = {});
  QelctlProcess(const QelctlProcess &) = delete;
  QelctlProcess &operator=(const QelctlProcess &) = delete;
  // Terminates a process the test left running.
  ~QelctlProcess();

  bool started() const { return process_ != nullptr; }
  DWORD id() const { return id_; }
  // true once its stdout (or stderr) holds the text.
  bool AwaitOut(const std::string &text, DWORD timeout_ms = kStepTimeoutMs) const;
  bool AwaitErr(const std::string &text, DWORD timeout_ms = kStepTimeoutMs) const;
  bool Running() const;
  // Waits for the end and all output; exit code -1 (and terminated) after the time-out.
  Output Finish(DWORD timeout_ms = kStepTimeoutMs);
  std::string out() const;
  std::string err() const;

 private:
  struct Stream;
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
  std::unique_ptr<Stream> out_, err_;
};

// Runs to the end (bounded).
Output Qelctl(const std::vector<std::wstring> &args, const RunOptions &options = {});

// A name unique to this test process and call (ASCII), short enough for every object kind.
std::string UniqueStem(const char *stem);

}  // namespace tooltest
