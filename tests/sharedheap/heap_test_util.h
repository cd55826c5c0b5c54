// Helpers of the shared heap tests: unique heap names, a peer's view of a control section (read with
// the plain system calls, by byte offset, as a process built from other code would), and owners that
// close what a failed test leaves behind. Stepping processes: support/process_steps.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "qel_sharedheap.h"
#include "support/child_process.h"
#include "support/process_steps.h"
#include "support/text.h"

namespace heaptest {

using qeltest::AwaitSignal;
using qeltest::kStepTimeoutMs;
using qeltest::Narrow;
using qeltest::ScopedChild;
using qeltest::Signal;
using qeltest::StepEvent;
using qeltest::WaitUntil;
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
