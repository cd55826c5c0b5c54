// Operating-system layer: object-name decoration, narrow-to-wide conversion and the small RAII owners
// the layer (and its callers inside the library) use for handles, views and library-allocated
// buffers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

#include "qel_memory.h"

namespace qel {

// ---- names

// A new zero-filled buffer of n + 10 wide characters (n = wcslen(name)) from Qmalloc, holding the
// name decorated for the given scope and OS code:
//   scope 1: "Global\" + name, unless name starts with "Global\" (ignoring case);
//   scope 0: "Local\" + name, unless name starts with "Local\" (ignoring case);
//   other scopes: the empty string;
//   an OS code at or below 0x3001 (no object namespaces): the name unchanged (scopes 0 and 1).
// NULL, with ERROR_NOT_ENOUGH_MEMORY, when the buffer cannot be allocated; NULL for a NULL name.
// The caller releases the result with Qfree.
wchar_t *BuildObjectName(const wchar_t *name, int32_t scope, uint32_t os_code);
// The same with the running system's OS code (GetOSVersion).
wchar_t *BuildObjectName(const wchar_t *name, int32_t scope);

// A new wide copy of a narrow string, converted by the runtime's current locale (mbstowcs), from
// Qcalloc; the caller releases it with Qfree. NULL, with the last-error value saying why, for a NULL
// or empty string (ERROR_INVALID_NAME), an invalid multibyte sequence (ERROR_NO_UNICODE_TRANSLATION)
// or a failed allocation (ERROR_NOT_ENOUGH_MEMORY).
wchar_t *NarrowToWide(const char *narrow);

// Runs a clean-up without disturbing the thread's last-error value, so an export can release what it
// made after its system call and still hand the system's error to its caller.
template <typename Fn>
inline void PreservingLastError(Fn &&clean_up) {
  const DWORD saved = GetLastError();
  std::forward<Fn>(clean_up)();
  SetLastError(saved);
}

// ---- owners

// Owns memory from Qmalloc/Qcalloc (names from BuildObjectName or NarrowToWide, for example);
// released with Qfree, last-error value kept.
template <typename T>
class QelBuffer {
 public:
  QelBuffer() = default;
  explicit QelBuffer(T *block) : block_(block) {}
  QelBuffer(const QelBuffer &) = delete;
  QelBuffer &operator=(const QelBuffer &) = delete;
  QelBuffer(QelBuffer &&other) noexcept : block_(other.release()) {}
  QelBuffer &operator=(QelBuffer &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~QelBuffer() { reset(); }

  T *get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  T *release() { return std::exchange(block_, nullptr); }
  void reset(T *block = nullptr) {
    T *old = std::exchange(block_, block);
    if (old != nullptr) PreservingLastError([old] { Qfree(old); });
  }

 private:
  T *block_ = nullptr;
};

using WideName = QelBuffer<wchar_t>;

// Owns a kernel handle; Invalid is the value that means "no handle" for that kind (NULL for objects,
// INVALID_HANDLE_VALUE for files and searches). Closed with Close, last-error value kept.
template <auto Close, HANDLE (*Invalid)()>
class UniqueHandleOf {
 public:
  UniqueHandleOf() = default;
  explicit UniqueHandleOf(HANDLE handle) : handle_(handle) {}
  UniqueHandleOf(const UniqueHandleOf &) = delete;
  UniqueHandleOf &operator=(const UniqueHandleOf &) = delete;
  UniqueHandleOf(UniqueHandleOf &&other) noexcept : handle_(other.release()) {}
  UniqueHandleOf &operator=(UniqueHandleOf &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandleOf() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != Invalid() && handle_ != nullptr; }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(handle_, Invalid()); }
  void reset(HANDLE handle = Invalid()) {
    HANDLE old = std::exchange(handle_, handle);
    if (old != Invalid() && old != nullptr) PreservingLastError([old] { Close(old); });
  }

 private:
  HANDLE handle_ = Invalid();
};

inline HANDLE NullHandleValue() { return nullptr; }
inline HANDLE InvalidHandleValue() { return INVALID_HANDLE_VALUE; }

// Mutexes, semaphores, events, sections, threads, tokens, processes.
using UniqueHandle = UniqueHandleOf<&::CloseHandle, &NullHandleValue>;
// Files (CreateFileW reports failure as INVALID_HANDLE_VALUE).
using UniqueFileHandle = UniqueHandleOf<&::CloseHandle, &InvalidHandleValue>;
// Searches of FindFirstFileW.
using UniqueFindHandle = UniqueHandleOf<&::FindClose, &InvalidHandleValue>;

// Owns a mapped view; unmapped with UnmapViewOfFile, last-error value kept.
class UniqueView {
 public:
  UniqueView() = default;
  explicit UniqueView(void *view) : view_(view) {}
  UniqueView(const UniqueView &) = delete;
  UniqueView &operator=(const UniqueView &) = delete;
  UniqueView(UniqueView &&other) noexcept : view_(other.release()) {}
  UniqueView &operator=(UniqueView &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueView() { reset(); }

  void *get() const { return view_; }
  template <typename T>
  T *as() const {
    return static_cast<T *>(view_);
  }
  explicit operator bool() const { return view_ != nullptr; }
  void *release() { return std::exchange(view_, nullptr); }
  void reset(void *view = nullptr) {
    void *old = std::exchange(view_, view);
    if (old != nullptr) PreservingLastError([old] { UnmapViewOfFile(old); });
  }

 private:
  void *view_ = nullptr;
};

}  // namespace qel
