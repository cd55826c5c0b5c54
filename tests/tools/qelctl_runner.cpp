/*
 * Starts qelctl.exe with its three standard handles on pipes and gathers what it prints while it
 * runs. The constructor makes the pipes, starts the process, writes the whole input and then
 * starts one drain thread for each output pipe; those threads append to text that the waiting
 * methods read under the stream's lock. Finish waits for the process first and the drain threads
 * second, so that output still in the pipes is collected too.
 */
#include "qelctl_runner.h"

#include <mutex>

#include "support/child_process.h"
#include "support/text.h"

namespace tooltest {

// One output pipe of the process, drained by a thread of its own.
struct QelctlProcess::Stream {
  HANDLE read = nullptr;
  HANDLE thread = nullptr;
  mutable std::mutex lock;
  std::string text;

  static DWORD WINAPI Drain(void *parameter) {
    auto *stream = static_cast<Stream *>(parameter);
    char chunk[4096];
    DWORD got = 0;
    // ReadFile fails once the last write end is closed and the pipe is empty, which ends the
    // thread.
    while (ReadFile(stream->read, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> hold(stream->lock);
      stream->text.append(chunk, got);
    }
    return 0;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> hold(lock);
    return text;
  }
  ~Stream() {
    if (thread != nullptr) {
      // The thread uses this object and its read handle, so it is given time to end before either
      // goes away.
      WaitForSingleObject(thread, kStepTimeoutMs);
      CloseHandle(thread);
    }
    if (read != nullptr) CloseHandle(read);
  }
};

std::wstring QelctlPath() {
  const std::wstring self = qeltest::SelfPath();
  // From "C:\t\a.exe" this keeps "C:\t\"; without a backslash npos + 1 is 0 and the bare file name
  // is left.
  return self.substr(0, self.find_last_of(L'\\') + 1) + L"qelctl.exe";
}

QelctlProcess::QelctlProcess(const std::vector<std::wstring> &args, const RunOptions &options)
    : out_(new Stream), err_(new Stream) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE out_write = nullptr, err_write = nullptr, in_read = nullptr, in_write = nullptr;
  CreatePipe(&out_->read, &out_write, &inheritable, 0);
  CreatePipe(&err_->read, &err_write, &inheritable, 0);
  CreatePipe(&in_read, &in_write, &inheritable, 0);
  // The ends kept here must not be inherited: a process holding the write end of its own stdin
  // would never see that input end.
  SetHandleInformation(out_->read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_->read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);

  const std::wstring program = QelctlPath();
  std::wstring command = qeltest::QuoteArgument(program);
  for (const auto &arg : args) command += L" " + qeltest::QuoteArgument(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  // Test processes start children of their own at the same time: the pipes' inheritable ends must
  // not reach them, so starting is serialised within this process and the ends closed right after.
  static std::mutex starting;
  {
    std::lock_guard<std::mutex> hold(starting);
    if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       options.directory.empty() ? nullptr : options.directory.c_str(), &startup,
                       &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
      id_ = info.dwProcessId;
    }
    // Closed whether or not the start succeeded: while a write end stays open here, the drain
    // threads would never see the end of the output.
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(in_read);
  }
  DWORD written = 0;
  if (!options.input.empty()) {
    WriteFile(in_write, options.input.data(), static_cast<DWORD>(options.input.size()), &written,
              nullptr);
  }
  CloseHandle(in_write);
  out_->thread = CreateThread(nullptr, 0, &Stream::Drain, out_.get(), 0, nullptr);
  err_->thread = CreateThread(nullptr, 0, &Stream::Drain, err_.get(), 0, nullptr);
}

QelctlProcess::~QelctlProcess() {
  // Runs before the streams are destroyed, so a process still running is ended, and its write ends
  // closed, before their destructors wait for the drain threads.
  if (process_ != nullptr) {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, kStepTimeoutMs);
    }
    CloseHandle(process_);
  }
}

// Searches all the text gathered so far, so output that came before the call counts and a match
// split over two reads is found.
bool QelctlProcess::AwaitOut(const std::string &text, DWORD timeout_ms) const {
  return qeltest::WaitUntil([&] { return out_->Text().find(text) != std::string::npos; },
                            timeout_ms);
}

bool QelctlProcess::AwaitErr(const std::string &text, DWORD timeout_ms) const {
  return qeltest::WaitUntil([&] { return err_->Text().find(text) != std::string::npos; },
                            timeout_ms);
}

bool QelctlProcess::Running() const {
  return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

Output QelctlProcess::Finish(DWORD timeout_ms) {
  Output output;
  if (process_ == nullptr) return output;
  if (WaitForSingleObject(process_, timeout_ms) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    output.exit_code = static_cast<long>(code);
  } else {
    // exit_code keeps its -1; the 99 given here is not reported.
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, kStepTimeoutMs);
  }
  // Both pipes end with the process (it was their only writer).
  WaitForSingleObject(out_->thread, kStepTimeoutMs);
  WaitForSingleObject(err_->thread, kStepTimeoutMs);
  output.out = out_->Text();
  output.err = err_->Text();
  return output;
}

std::string QelctlProcess::out() const { return out_->Text(); }
std::string QelctlProcess::err() const { return err_->Text(); }

Output Qelctl(const std::vector<std::wstring> &args, const RunOptions &options) {
  QelctlProcess process(args, options);
  return process.Finish(30000);
}

std::string UniqueStem(const char *stem) {
  return qeltest::Narrow(qeltest::UniqueName(qeltest::Widen(stem)));
}

}  // namespace tooltest
