// Operating-system layer: object-name decoration, narrow-to-wide conversion and the small RAII owners
// the layer (and its callers inside the library) use for handles, views and library-allocated
// buffers.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "frame/memory_probe.h"
#include "qel_locks.h"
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
// or empty string (ERROR_INVALID_NAME), one that cannot be read to its terminator
// (ERROR_INVALID_PARAMETER) or has none within kLongestName bytes (ERROR_FILENAME_EXCED_RANGE), an
// invalid multibyte sequence (ERROR_NO_UNICODE_TRANSLATION) or a failed allocation
// (ERROR_NOT_ENOUGH_MEMORY).
wchar_t *NarrowToWide(const char *narrow);

// Writes a wide string into a narrow buffer of capacity bytes (capacity > 0) by the runtime's current
// locale, always terminated. A string that does not fit keeps the whole leading characters that fit
// in capacity - 1 bytes (a multibyte character is never cut); a character the locale cannot express
// becomes '?'. True when the whole string was written.
bool WideToNarrowShortening(const wchar_t *wide, char *buffer, size_t capacity);

// Runs a clean-up without disturbing the thread's last-error value, so an export can release what it
// made after its system call and still hand the system's error to its caller.
template <typename Fn>
inline void PreservingLastError(Fn &&clean_up) {
  const DWORD saved = GetLastError();
  std::forward<Fn>(clean_up)();
  SetLastError(saved);
}

// ---- open security attributes

// One set of open security attributes and the state of its one-time construction. The export uses a
// process-wide instance, zero at load; tests use their own.
struct NullSecurityState {
  SECURITY_ATTRIBUTES attributes;
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES *published;
  // 0 until the attributes were built, then 1 for good; set only after published was stored.
  std::atomic<int32_t> ready;
  // Serialises construction when no lock is available.
  std::atomic<int32_t> building;
};

// The two system calls that build the descriptor (a seam for making them fail).
struct SecurityDescriptorCalls {
  BOOL(WINAPI *initialize)(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
  BOOL(WINAPI *set_dacl)(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted);
};
inline constexpr SecurityDescriptorCalls kSystemSecurityDescriptorCalls = {
    &::InitializeSecurityDescriptor, &::SetSecurityDescriptorDacl};

// The double-checked construction of GetNULLSecurityAttr on the given state, under lock (or, when
// lock is NULL, under the state's own interlocked flag). The state's attributes, or NULL when a call
// failed; a failure leaves the state unbuilt so the next call tries again.
SECURITY_ATTRIBUTES *GetNullSecurityAttrFrom(NullSecurityState &state, QelLockHandle lock,
                                             const SecurityDescriptorCalls &calls);

// ---- arguments
//
// Each test is true, with the last error set, when the system would fault on an argument or be handed
// memory it cannot use: the export then returns its failure value without calling the system.

// The longest name the layer reads: no object or path name of the system can be longer.
inline constexpr size_t kLongestName = 32767;

// A pointer the system call needs is NULL (ERROR_INVALID_PARAMETER).
inline bool MissingArgument(const void *pointer) {
  if (pointer != nullptr) return false;
  SetLastError(ERROR_INVALID_PARAMETER);
  return true;
}

// count units of size bytes, or a size no memory has when the product does not fit.
inline size_t BytesOf(uint64_t count, size_t size) {
  const uint64_t bytes = count * size;
  return bytes / size != count || bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
}

// NULL, or not readable (writable) for bytes (ERROR_INVALID_PARAMETER).
inline bool UnreadableArgument(const void *pointer, size_t bytes) {
  if (IsReadableMemory(pointer, bytes)) return false;
  SetLastError(ERROR_INVALID_PARAMETER);
  return true;
}
inline bool UnwritableArgument(void *pointer, size_t bytes) {
  if (IsWritableMemory(pointer, bytes)) return false;
  SetLastError(ERROR_INVALID_PARAMETER);
  return true;
}
// The same for an argument that may be NULL.
inline bool UnreadableOptional(const void *pointer, size_t bytes) {
  return pointer != nullptr && UnreadableArgument(pointer, bytes);
}
inline bool UnwritableOptional(void *pointer, size_t bytes) {
  return pointer != nullptr && UnwritableArgument(pointer, bytes);
}
// Security attributes are read by the system in the caller's process (their descriptor it takes
// apart safely itself).
inline bool UnreadableSecurity(const SECURITY_ATTRIBUTES *attributes) {
  return UnreadableOptional(attributes, sizeof(SECURITY_ATTRIBUTES));
}

// A wide name the system reads to its terminator: NULL, or unreadable before it
// (ERROR_INVALID_PARAMETER), or without one within kLongestName characters
// (ERROR_FILENAME_EXCED_RANGE).
inline bool UnreadableName(const wchar_t *name) {
  const size_t length = ProbeStringLength(name, kLongestName);
  if (length != kStringUnreadable && length != kStringTooLong) return false;
  SetLastError(length == kStringTooLong ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_PARAMETER);
  return true;
}
inline bool UnreadableOptionalName(const wchar_t *name) {
  return name != nullptr && UnreadableName(name);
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
