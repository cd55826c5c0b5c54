// Files, directories and the module's path: wide exports over the system's calls, narrow exports that
// convert their names first.
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "os/os_internal.h"
#include "qel_memory.h"
#include "qel_syswrap.h"

using qel::NarrowToWide;
using qel::UnreadableName;
using qel::UnreadableSecurity;
using qel::UnwritableArgument;
using qel::UnwritableOptional;
using qel::WideName;

// ---- wide names

QEL_API(HANDLE)
TCreateFile(const wchar_t *name, DWORD desired_access, DWORD share_mode,
            LPSECURITY_ATTRIBUTES attributes, DWORD creation_disposition, DWORD flags_and_attributes,
            HANDLE template_file) {
  if (UnreadableName(name) || UnreadableSecurity(attributes)) return INVALID_HANDLE_VALUE;
  return CreateFileW(name, desired_access, share_mode, attributes, creation_disposition,
                     flags_and_attributes, template_file);
}

QEL_API(DWORD) QGetFileSize(HANDLE file, DWORD *size_high) {
  if (UnwritableOptional(size_high, sizeof *size_high)) return INVALID_FILE_SIZE;
  return GetFileSize(file, size_high);
}

QEL_API(BOOL) TMoveFile(const wchar_t *existing_name, const wchar_t *new_name) {
  if (UnreadableName(existing_name) || UnreadableName(new_name)) return FALSE;
  return MoveFileW(existing_name, new_name);
}

QEL_API(BOOL) TMoveFileEx(const wchar_t *existing_name, const wchar_t *new_name, DWORD flags) {
  if (UnreadableName(existing_name) || UnreadableName(new_name)) return FALSE;
  if ((flags & 1) == 0) return MoveFileW(existing_name, new_name);
  // Replacing: the source goes only once a complete copy stands in the target's place.
  if (!CopyFileW(existing_name, new_name, FALSE)) return FALSE;
  return DeleteFileW(existing_name);
}

QEL_API(BOOL) TCopyFile(const wchar_t *existing_name, const wchar_t *new_name, BOOL fail_if_exists) {
  if (UnreadableName(existing_name) || UnreadableName(new_name)) return FALSE;
  return CopyFileW(existing_name, new_name, fail_if_exists);
}

QEL_API(BOOL) TDeleteFile(const wchar_t *name) {
  if (UnreadableName(name)) return FALSE;
  return DeleteFileW(name);
}

QEL_API(int) TRenameFile(const wchar_t *old_name, const wchar_t *new_name) {
  if (UnreadableName(old_name) || UnreadableName(new_name)) {
    errno = EINVAL;
    return -1;
  }
  return _wrename(old_name, new_name) == 0 ? 0 : -1;
}

QEL_API(int) TPathFileExists(const wchar_t *name) {
  if (UnreadableName(name)) return 0;
  return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

QEL_API(BOOL) TCreateDirectory(const wchar_t *name, LPSECURITY_ATTRIBUTES attributes) {
  if (UnreadableName(name) || UnreadableSecurity(attributes)) return FALSE;
  const BOOL created = CreateDirectoryW(name, attributes);
  if (created) return created;
  // Whatever holds the name (a directory or a file) counts; the 183 stays for the caller.
  return QGetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
}

QEL_API(DWORD) TGetModuleFileName(HMODULE module, wchar_t *buffer, DWORD capacity) {
  if (capacity != 0 && UnwritableArgument(buffer, qel::BytesOf(capacity, sizeof *buffer))) return 0;
  const DWORD length = GetModuleFileNameW(module, buffer, capacity);
  // Older systems leave a path that fills the buffer unterminated; cut it one character short.
  if (capacity != 0 && length >= capacity) buffer[capacity - 1] = L'\0';
  if (capacity != 0 && length == 0) buffer[0] = L'\0';
  return length;
}

bool qel::WideToNarrowShortening(const wchar_t *wide, char *buffer, size_t capacity) {
  const size_t needed = wcstombs(nullptr, wide, 0);
  // The runtime's measure does not always notice characters it cannot express; the conversion
  // itself does, and then the string is converted character by character below.
  if (needed != static_cast<size_t>(-1) && needed < capacity &&
      wcstombs(buffer, wide, capacity) == needed) {
    buffer[needed] = '\0';
    return true;
  }
  size_t used = 0;
  bool whole = true;
  for (const wchar_t *next = wide; *next != L'\0'; ++next) {
    char piece[MB_LEN_MAX];
    int bytes = wctomb(piece, *next);
    if (bytes < 0) {
      piece[0] = '?';
      bytes = 1;
    }
    if (used + static_cast<size_t>(bytes) > capacity - 1) {
      whole = false;
      break;
    }
    memcpy(buffer + used, piece, static_cast<size_t>(bytes));
    used += static_cast<size_t>(bytes);
  }
  buffer[used] = '\0';
  return whole;
}

namespace {

// No path is longer than this many characters with its terminator.
constexpr DWORD kLongestPath = 32768;

}  // namespace

QEL_API(DWORD) QGetModuleFileName(HMODULE module, char *buffer, DWORD capacity) {
  if (capacity == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (UnwritableArgument(buffer, capacity)) return 0;
  const DWORD wide_capacity = capacity < kLongestPath ? capacity : kLongestPath;
  qel::QelBuffer<wchar_t> wide(
      static_cast<wchar_t *>(Qmalloc(wide_capacity * static_cast<DWORD>(sizeof(wchar_t)), 0)));
  if (!wide) {
    buffer[0] = '\0';
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const DWORD length = TGetModuleFileName(module, wide.get(), wide_capacity);
  if (length == 0) {
    buffer[0] = '\0';
    return 0;
  }
  if (!qel::WideToNarrowShortening(wide.get(), buffer, capacity)) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return length;
}

QEL_API(HANDLE) QFindFirstFile(const wchar_t *pattern, WIN32_FIND_DATAW *find_data) {
  if (UnreadableName(pattern) || UnwritableArgument(find_data, sizeof *find_data)) {
    return INVALID_HANDLE_VALUE;
  }
  return FindFirstFileW(pattern, find_data);
}

namespace {

// A search handle is the system's pointer to a record of its own, whose first word it tests: one whose
// first word cannot even be read is refused as the system refuses a search handle it does not know.
bool UnusableSearch(HANDLE search) {
  const auto *first_word = static_cast<const uint32_t *>(search);
  if (search != INVALID_HANDLE_VALUE && qel::IsReadableRecord(first_word)) {
    return false;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return true;
}

}  // namespace

QEL_API(BOOL) QFindNextFile(HANDLE search, WIN32_FIND_DATAW *find_data) {
  if (UnwritableArgument(find_data, sizeof *find_data) || UnusableSearch(search)) return FALSE;
  return FindNextFileW(search, find_data);
}

QEL_API(BOOL) QFindClose(HANDLE search) {
  if (UnusableSearch(search)) return FALSE;
  return FindClose(search);
}

// ---- narrow names

namespace {

// Converts each narrow name in order and calls the wide export with the copies; failure (without a
// call) as soon as one name yields nothing. Copies already made are released either way.
template <typename Result, typename Call>
Result WithWideNames(Result failure, Call &&call, const char *name) {
  WideName wide(NarrowToWide(name));
  if (!wide) return failure;
  return call(wide.get());
}

template <typename Result, typename Call>
Result WithWideNames(Result failure, Call &&call, const char *first, const char *second) {
  WideName wide_first(NarrowToWide(first));
  if (!wide_first) return failure;
  WideName wide_second(NarrowToWide(second));
  if (!wide_second) return failure;
  return call(wide_first.get(), wide_second.get());
}

}  // namespace

QEL_API(HANDLE)
QCreateFile(const char *name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
            DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file) {
  return WithWideNames(
      INVALID_HANDLE_VALUE,
      [&](const wchar_t *wide) {
        return TCreateFile(wide, desired_access, share_mode, attributes, creation_disposition,
                           flags_and_attributes, template_file);
      },
      name);
}

QEL_API(BOOL) QMoveFile(const char *existing_name, const char *new_name) {
  return WithWideNames(
      FALSE, [](const wchar_t *from, const wchar_t *to) { return TMoveFile(from, to); }, existing_name,
      new_name);
}

QEL_API(BOOL) QCopyFile(const char *existing_name, const char *new_name, BOOL fail_if_exists) {
  return WithWideNames(
      FALSE,
      [&](const wchar_t *from, const wchar_t *to) { return TCopyFile(from, to, fail_if_exists); },
      existing_name, new_name);
}

QEL_API(BOOL) QDeleteFile(const char *name) {
  return WithWideNames(
      FALSE, [](const wchar_t *wide) { return TDeleteFile(wide); }, name);
}

QEL_API(int) QRenameFile(const char *old_name, const char *new_name) {
  const int result = WithWideNames(
      -2, [](const wchar_t *from, const wchar_t *to) { return TRenameFile(from, to); }, old_name,
      new_name);
  if (result != -2) return result;
  // A name that could not be converted; ENOMEM when that was for lack of memory.
  errno = GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? ENOMEM : EINVAL;
  return -1;
}

QEL_API(BOOL) QCreateDirectory(const char *name, LPSECURITY_ATTRIBUTES attributes) {
  return WithWideNames(
      FALSE, [&](const wchar_t *wide) { return TCreateDirectory(wide, attributes); }, name);
}
