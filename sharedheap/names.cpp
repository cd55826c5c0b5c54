// Shared heap: heap names, object names and backing-file paths.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "frame/memory_probe.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_security.h"
#include "sharedheap/sharedheap_internal.h"

namespace qel {

namespace {

constexpr char kGlobalPrefix[] = "Global\\";

// "[Global\]<name><suffix>"; the caller has validated the name, so the result always fits.
ObjectName PrefixedName(const char *name, int32_t global, const char *suffix) {
  ObjectName result{};
  std::snprintf(result.text, sizeof result.text, "%s%s%s", global == 1 ? kGlobalPrefix : "", name,
                suffix);
  return result;
}

TempPathQuery CurrentTempPathQuery = nullptr;

bool IsDeviceName(const wchar_t *base, size_t length) {
  // Trailing spaces are dropped by the system before it looks a name up ("CON .x" is the console).
  while (length > 0 && base[length - 1] == L' ') --length;
  static constexpr const wchar_t *kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t *device : kDevices) {
    if (length == wcslen(device) && _wcsnicmp(base, device, length) == 0) return true;
  }
  if (length == 4 && (_wcsnicmp(base, L"COM", 3) == 0 || _wcsnicmp(base, L"LPT", 3) == 0) &&
      base[3] >= L'0' && base[3] <= L'9') {
    return true;
  }
  return false;
}

}  // namespace

int ValidateHeapName(const char *name) {
  // Read only as far as the caller's pages are readable, and never beyond the longest accepted name.
  const size_t length = ProbeStringLength(name, kMaxHeapNameBytes);
  if (length == 0 || length == kStringTooLong || length == kStringUnreadable) return 0;
  return std::memchr(name, '\\', length) == nullptr ? 1 : 0;
}

ObjectName HeapMutexName(const char *name, int32_t global) {
  return PrefixedName(name, global, QEL_SH_MUTEX_SUFFIX);
}

ObjectName ControlSectionName(const char *name, int32_t global) {
  return PrefixedName(name, global, QEL_SH_CONTROL_SUFFIX);
}

HANDLE CreateHeapMutex(const char *name, int32_t global) {
  // A global heap's mutex carries "Global\" itself, like its sections, so the name is the same on
  // systems where the object layer adds no prefix; a local one gets "Local\" where there are
  // namespaces.
  const ObjectName mutex_name = HeapMutexName(name, global);
  return QCreateMutex(GetNULLSecurityAttr(), FALSE, mutex_name.text, global == 1 ? 1 : 0);
}

HANDLE CreateControlSection(const char *name, int32_t global) {
  const ObjectName section_name = ControlSectionName(name, global);
  return QCreateFileMapping(INVALID_HANDLE_VALUE, GetNULLSecurityAttr(), PAGE_READWRITE, 0,
                            sizeof(HeapControl), section_name.text);
}

ObjectName VersionSectionName(const char *name, int32_t global, int32_t slot) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%lu", static_cast<unsigned long>(slot));
  return PrefixedName(name, global, suffix);
}

bool IsSafeFileNameStem(const wchar_t *stem) {
  if (stem == nullptr || stem[0] == L'\0') return false;
  bool only_dots = true;
  const wchar_t *first_dot = nullptr;
  for (const wchar_t *c = stem; *c != L'\0'; ++c) {
    if (*c < 0x20 || wcschr(L"\\/:*?\"<>|", *c) != nullptr) return false;
    if (*c != L'.') only_dots = false;
    if (*c == L'.' && first_dot == nullptr) first_dot = c;
  }
  if (only_dots) return false;
  // Without a dot the file name's base is "<stem>_<slot>", never a device name.
  if (first_dot != nullptr && IsDeviceName(stem, static_cast<size_t>(first_dot - stem))) return false;
  return true;
}

void SetTempPathQueryForTest(TempPathQuery query) { CurrentTempPathQuery = query; }

bool BackingFilePath(const char *name, int32_t slot, BackingPath *path) {
  if (path == nullptr || ValidateHeapName(name) == 0 || slot < 0 || slot >= kHeapSlotCount) {
    return false;
  }
  // Converted as NarrowToWide converts (the runtime's locale), into a buffer of its own: the path is
  // also formed to delete a version's file when its last view goes, which must not fail for lack of
  // memory. A validated name of at most 63 bytes has at most 63 characters.
  wchar_t wide_name[kMaxHeapNameBytes + 1] = {};
  const size_t converted = std::mbstowcs(wide_name, name, kMaxHeapNameBytes);
  if (converted == 0 || converted > kMaxHeapNameBytes || !IsSafeFileNameStem(wide_name)) return false;

  wchar_t directory[MAX_PATH + 1] = {};
  const TempPathQuery query = CurrentTempPathQuery != nullptr ? CurrentTempPathQuery : &GetTempPathW;
  const DWORD length = query(MAX_PATH, directory);
  // A failed query, or one that needs more room than 260 characters: relative to the current
  // directory.
  if (length == 0 || length >= MAX_PATH) directory[0] = L'\0';
  directory[MAX_PATH] = L'\0';

  const int written = std::swprintf(path->text, kBackingPathChars, L"%ls%ls_%d", directory,
                                    wide_name, static_cast<int>(slot));
  return written > 0 && static_cast<size_t>(written) < kBackingPathChars;
}

}  // namespace qel
