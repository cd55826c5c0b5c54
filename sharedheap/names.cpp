// Shared heap: object names, backing-file paths, handle validation and the heap mutex.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "frame/memory_probe.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_security.h"
#include "qel_syswrap.h"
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
  if (name == nullptr) return 0;
  // Bounded scan: a caller's string is never read beyond the longest accepted name.
  const size_t length = strnlen(name, kMaxHeapNameBytes + 1);
  if (length == 0 || length > kMaxHeapNameBytes) return 0;
  return std::memchr(name, '\\', length) == nullptr ? 1 : 0;
}

HANDLE CreateHeapMutex(const char *name, int32_t global) {
  // Bare name: the object layer puts it in the namespace of the scope.
  const ObjectName mutex_name = PrefixedName(name, 0, "_MTX");
  return QCreateMutex(GetNULLSecurityAttr(), FALSE, mutex_name.text, global == 1 ? 1 : 0);
}

HANDLE CreateControlSection(const char *name, int32_t global) {
  const ObjectName section_name = PrefixedName(name, global, "_CTRL");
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
  WideName wide_name(NarrowToWide(name));
  if (!wide_name || !IsSafeFileNameStem(wide_name.get())) return false;

  wchar_t directory[MAX_PATH + 1] = {};
  const TempPathQuery query = CurrentTempPathQuery != nullptr ? CurrentTempPathQuery : &GetTempPathW;
  const DWORD length = query(MAX_PATH, directory);
  // A failed query, or one that needs more room than 260 characters: relative to the current
  // directory.
  if (length == 0 || length >= MAX_PATH) directory[0] = L'\0';
  directory[MAX_PATH] = L'\0';

  const int written = std::swprintf(path->text, kBackingPathChars, L"%ls%ls_%d", directory,
                                    wide_name.get(), static_cast<int>(slot));
  return written > 0 && static_cast<size_t>(written) < kBackingPathChars;
}

int IsValidHeapHandle(const void *handle) {
  // The handle is an opaque pointer from the caller: prove the whole record can be read and written
  // before looking at its marker (mingw has no structured exception handling to catch a fault).
  // Records come from the heap, so a pointer off their alignment is not one (and reading its fields
  // would be a misaligned access).
  if (reinterpret_cast<uintptr_t>(handle) % alignof(SharedHeapHandle) != 0) return 0;
  if (!IsWritableMemory(handle, sizeof(SharedHeapHandle))) return 0;
  const auto *record = static_cast<const volatile SharedHeapHandle *>(handle);
  return record->marker == HeapHandleMarker ? 1 : 0;
}

bool AcquireHeapMutex(HANDLE mutex) {
  // A holder that died leaves the mutex abandoned; its control section is used as it stands.
  const DWORD result = QWaitForSingleObject(mutex, INFINITE);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

int LockHeap(SharedHeapHandle *handle) {
  if (IsValidHeapHandle(handle) == 0) return 0;
  HANDLE mutex = handle->mutex;
  if (!AcquireHeapMutex(mutex)) return 0;
  // Another thread may have closed the handle while this one waited.
  if (IsValidHeapHandle(handle) != 0) return 1;
  SafeReleaseMutex(mutex);
  return 0;
}

void UnlockHeap(SharedHeapHandle *handle) { QReleaseMutex(handle->mutex); }

void SafeReleaseMutex(HANDLE mutex) {
  // ReleaseMutex reports a handle that is not owned, closed or not a mutex by its result; nothing to
  // catch, and the result is of no use here.
  if (mutex != nullptr) QReleaseMutex(mutex);
}

int32_t PublishedSlot(const HeapControl *control) {
  const int32_t slot = control->published_slot;
  return slot >= 0 && slot < kHeapSlotCount ? slot : kNoSlot;
}

}  // namespace qel
