// Allocation over the runtime heap and virtual memory, string duplication, debug break, the
// millisecond clock and small process utilities.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "qel_memory.h"

QEL_API(uint32_t) GetAllocVersion(void) { return 2; }

QEL_API(void) QDebugLoadImageSymbols(void) {}

// Qmalloc, Qcalloc, Qrealloc, Qfree, QmallocX and QfreeX are defined in frame/seams/, once per
// link-time flavour (see frame/allocation.h).

QEL_API(void) QSafeFree(void **variable) {
  if (variable == nullptr || *variable == nullptr) return;
  void *old = *variable;
  *variable = nullptr;
  Qfree(old);
}

namespace {
template <typename Char>
Char *DuplicateString(const Char *source) {
  if (source == nullptr) return nullptr;
  size_t length = 0;
  while (source[length] != 0) ++length;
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
  if (bytes > UINT32_MAX) return nullptr;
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

QEL_API(void) Qsplitpath(const char *path, char *drive, char *directory, char *file_name,
                         char *extension) {
  _splitpath(path, drive, directory, file_name, extension);
}

QEL_API(void) Tsplitpath(const wchar_t *path, wchar_t *drive, wchar_t *directory, wchar_t *file_name,
                         wchar_t *extension) {
  _wsplitpath(path, drive, directory, file_name, extension);
}

QEL_API(char *) QGetCommandLine(void) { return GetCommandLineA(); }

QEL_API(wchar_t *) TGetCommandLine(void) { return GetCommandLineW(); }

QEL_API(uint32_t) QGetCurrentProcessId(void) { return GetCurrentProcessId(); }

QEL_API(void) QSetLastError(uint32_t code) { SetLastError(code); }

QEL_API(uint32_t) QGetLastError(void) { return GetLastError(); }
