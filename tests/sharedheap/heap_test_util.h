// Helpers of the shared heap tests: unique heap names, a peer's view of a control section (read with
// the plain system calls, by byte offset, as a process built from other code would), named events
// for stepping processes, and owners that close what a failed test leaves behind.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "qel_sharedheap.h"
#include "support/child_process.h"
#include "support/text.h"

namespace heaptest {

// Generous: the verdict never rests on how fast another process or the watcher is.
constexpr DWORD kStepTimeoutMs = 15000;

using qeltest::Narrow;
using qeltest::Widen;

// A heap name of this process and call (ctest runs the cases as concurrent processes).
inline std::string UniqueHeapName(const char *stem) { return Narrow(qeltest::UniqueName(Widen(stem))); }

// The control section "<name>_CTRL" as a peer maps it. Offsets: published slot 0, backing flag 4,
// open-handle count 8, reference counts 12 + 4s, sizes 268 + 4s.
class PeerControl {
 public:
  static std::optional<PeerControl> Open(const std::string &name, bool global = false,
                                         bool writable = false) {
    const std::wstring section = (global ? L"Global\\" : L"") + Widen(name) + L"_CTRL";
    HANDLE mapping = OpenFileMappingW(writable ? FILE_MAP_WRITE | FILE_MAP_READ : FILE_MAP_READ, FALSE,
                                      section.c_str());
    if (mapping == nullptr) return std::nullopt;
    void *view = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE | FILE_MAP_READ : FILE_MAP_READ, 0, 0,
                               kControlBytes);
    if (view == nullptr) {
      CloseHandle(mapping);
      return std::nullopt;
    }
    return PeerControl(mapping, static_cast<uint8_t *>(view));
  }
  PeerControl(PeerControl &&other) noexcept : mapping_(other.mapping_), view_(other.view_) {
    other.mapping_ = nullptr;
    other.view_ = nullptr;
  }
  PeerControl(const PeerControl &) = delete;
  PeerControl &operator=(const PeerControl &) = delete;
  ~PeerControl() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }

  int32_t published() const { return static_cast<int32_t>(Word(0)); }
  uint32_t backing() const { return Word(4); }
  uint32_t open_count() const { return Word(8); }
  uint32_t count(int slot) const { return Word(12 + 4 * slot); }
  uint32_t size(int slot) const { return Word(268 + 4 * slot); }
  void Poke(size_t offset, uint32_t value) { std::memcpy(view_ + offset, &value, 4); }

  static constexpr size_t kControlBytes = 524;

 private:
  PeerControl(HANDLE mapping, uint8_t *view) : mapping_(mapping), view_(view) {}
  uint32_t Word(size_t offset) const {
    uint32_t value;
    std::memcpy(&value, view_ + offset, 4);
    return value;
  }
  HANDLE mapping_;
  uint8_t *view_;
};

// Polls until the condition holds or the step time-out passes; true when it held.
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
inline bool AwaitSignal(const std::wstring &base, const wchar_t *tag, DWORD timeout_ms = kStepTimeoutMs) {
  return WaitForSingleObject(StepEvent(base, tag), timeout_ms) == WAIT_OBJECT_0;
}

// Closes a handle at the end of a scope (also when an assertion returns early).
class Heap {
 public:
  explicit Heap(void *handle = nullptr) : handle_(handle) {}
  Heap(Heap &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Heap &operator=(Heap &&other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Heap(const Heap &) = delete;
  Heap &operator=(const Heap &) = delete;
  ~Heap() { reset(); }
  void *get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) QSHfree(handle_);
    handle_ = nullptr;
  }

 private:
  void *handle_;
};

// A child that is terminated if the test leaves before it ended.
class ScopedChild {
 public:
  explicit ScopedChild(qeltest::ChildProcess child) : child_(std::move(child)) {}
  ~ScopedChild() {
    if (child_.started() && WaitForSingleObject(child_.handle(), 0) == WAIT_TIMEOUT) child_.Terminate(99);
  }
  qeltest::ChildProcess &operator*() { return child_; }
  qeltest::ChildProcess *operator->() { return &child_; }

 private:
  qeltest::ChildProcess child_;
};

inline bool ObjectExists(const std::wstring &mutex_name, const std::wstring &section_name) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str());
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, section_name.c_str());
  const bool any = mutex != nullptr || section != nullptr;
  if (mutex != nullptr) CloseHandle(mutex);
  if (section != nullptr) CloseHandle(section);
  return any;
}

inline std::wstring TempDirectory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, buffer);
  return buffer;
}

inline bool FileExists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline std::string ReadWholeFile(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string content(GetFileSize(file, nullptr), '\0');
  DWORD read = 0;
  if (!content.empty()) ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, nullptr);
  CloseHandle(file);
  content.resize(read);
  return content;
}

inline bool WriteWholeFile(const std::wstring &path, const std::string &content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  return written == content.size();
}

// Content of a handle's version in use as a string of the given length ("" when none).
inline std::string Content(void *handle, size_t length) {
  const char *buffer = static_cast<const char *>(QSHgetbuffer(handle));
  return buffer == nullptr ? std::string() : std::string(buffer, length);
}

}  // namespace heaptest
