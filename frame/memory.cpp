// Allocation over the runtime heap and virtual memory, string duplication, debug break, the
// millisecond clock and small process utilities.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "frame/memory_probe.h"
#include "qel_memory.h"

QEL_API(uint32_t) GetAllocVersion(void) { return 2; }

QEL_API(void) QDebugLoadImageSymbols(void) {}

// Qmalloc, Qcalloc, Qrealloc, Qfree, QmallocX and QfreeX are defined in frame/seams/, once per
// link-time flavour (see frame/allocation.h).

QEL_API(void) QSafeFree(void **variable) {
  if (variable == nullptr) return;
  // It is read, then cleared: a variable that cannot be written is left alone.
  if (!qel::IsWritableRecord(variable)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  if (*variable == nullptr) return;
  void *old = *variable;
  *variable = nullptr;
  Qfree(old);
}

namespace {
template <typename Char>
Char *DuplicateString(const Char *source) {
  if (source == nullptr) return nullptr;
  // Measured only as far as its pages can be read: a string that runs into one that cannot is
  // refused, not read.
  const size_t length = qel::ProbeStringLength(source, qel::kAnyStringLength);
  if (length == qel::kStringUnreadable || length == qel::kStringTooLong) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto *copy = static_cast<Char *>(Qmalloc(static_cast<uint32_t>((length + 1) * sizeof(Char)), 0));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, source, (length + 1) * sizeof(Char));
  return copy;
}
}  // namespace

QEL_API(char *) Qstrdup(const char *source) { return DuplicateString(source); }

QEL_API(wchar_t *) Qwcsdup(const wchar_t *source) { return DuplicateString(source); }

QEL_API(void *) QcallocX(uint32_t count, uint32_t size) {
  const uint64_t bytes = static_cast<uint64_t>(count) * size;
  if (bytes > UINT32_MAX) {
    // What VirtualAlloc reports for a size it cannot give, so callers see one reason either way.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return QmallocX(static_cast<uint32_t>(bytes), 0);
}

QEL_API(void) qelDebugBreak(void) { DebugBreak(); }

QEL_API(void) qelAssert(void) { DebugBreak(); }

QEL_API(MsTime) GetMsTime(void) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const uint64_t ms = ticks / 10000;
  return MsTime{static_cast<uint32_t>(ms >> 32), static_cast<uint32_t>(ms)};
}

QEL_API(MsTime) DiffMsTime(MsTime earlier, MsTime later) {
  const uint32_t borrow = later.low < earlier.low ? 1 : 0;
  return MsTime{later.high - earlier.high - borrow, later.low - earlier.low};
}

namespace {

// The runtime splits into buffers of the library's own (it writes no part longer than its _MAX_
// size); the parts reach the caller's buffers only once the path proved readable and every buffer
// asked for proved writable for its part, so a bad argument faults nothing and changes nothing.
template <typename Char, typename Split>
void SplitPath(const Char *path, Char *drive, Char *directory, Char *file_name, Char *extension,
               Split split) {
  const size_t length = qel::ProbeStringLength(path, qel::kAnyStringLength);
  if (length == qel::kStringUnreadable || length == qel::kStringTooLong) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  Char parts[4][_MAX_PATH] = {};
  static_assert(_MAX_DRIVE <= _MAX_PATH && _MAX_DIR <= _MAX_PATH && _MAX_FNAME <= _MAX_PATH &&
                _MAX_EXT <= _MAX_PATH);
  split(path, parts[0], parts[1], parts[2], parts[3]);
  Char *const outputs[4] = {drive, directory, file_name, extension};
  size_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    bytes[i] = (std::char_traits<Char>::length(parts[i]) + 1) * sizeof(Char);
    if (outputs[i] != nullptr && !qel::IsWritableMemory(outputs[i], bytes[i])) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return;
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (outputs[i] != nullptr) std::memcpy(outputs[i], parts[i], bytes[i]);
  }
}

}  // namespace

QEL_API(void) Qsplitpath(const char *path, char *drive, char *directory, char *file_name,
                         char *extension) {
  SplitPath(path, drive, directory, file_name, extension, &_splitpath);
}

QEL_API(void) Tsplitpath(const wchar_t *path, wchar_t *drive, wchar_t *directory, wchar_t *file_name,
                         wchar_t *extension) {
  SplitPath(path, drive, directory, file_name, extension, &_wsplitpath);
}

QEL_API(char *) QGetCommandLine(void) { return GetCommandLineA(); }

QEL_API(wchar_t *) TGetCommandLine(void) { return GetCommandLineW(); }

QEL_API(uint32_t) QGetCurrentProcessId(void) { return GetCurrentProcessId(); }

QEL_API(void) QSetLastError(uint32_t code) { SetLastError(code); }

QEL_API(uint32_t) QGetLastError(void) { return GetLastError(); }
