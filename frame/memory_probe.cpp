// Probing caller memory without faulting (see memory_probe.h).
#include "frame/memory_probe.h"

#include <windows.h>

#include <cstdint>

namespace qel {

namespace {

// Page protections under which an access cannot fault; PAGE_GUARD and PAGE_NOACCESS are tested apart.
constexpr DWORD kReadableProtections = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                       PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                       PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritableProtections =
    PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kExecutableProtections =
    PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// The end of the region holding address when that region carries one of the wanted protections
// (committed, no guard, no no-access), else 0.
uintptr_t AccessibleRegionEnd(uintptr_t address, DWORD wanted) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void *>(address), &info, sizeof info) == 0) return 0;
  if (info.State != MEM_COMMIT) return 0;
  if ((info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return 0;
  if ((info.Protect & wanted) == 0) return 0;
  const uintptr_t region_end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  return region_end > address ? region_end : 0;  // 0 for the last region of the address space
}

// Walks the regions that cover [address, address + bytes).
bool RangeHasProtection(const void *address, size_t bytes, DWORD wanted) {
  if (address == nullptr || bytes == 0) return false;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = begin + bytes;
  if (end < begin) return false;
  for (uintptr_t cursor = begin; cursor < end;) {
    cursor = AccessibleRegionEnd(cursor, wanted);
    if (cursor == 0) return false;
  }
  return true;
}

template <typename Char>
size_t ProbeLength(const Char *text, size_t max_length) {
  if (text == nullptr) return kStringUnreadable;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(text);
  uintptr_t readable_end = begin;  // [begin, readable_end) is known to be readable
  for (size_t i = 0; i <= max_length; ++i) {
    const uintptr_t char_end = begin + (i + 1) * sizeof(Char);
    if (char_end < begin) return kStringUnreadable;  // wraps around the address space
    while (readable_end < char_end) {
      readable_end = AccessibleRegionEnd(readable_end, kReadableProtections);
      if (readable_end == 0) return kStringUnreadable;
    }
    if (text[i] == Char{0}) return i;
  }
  return kStringTooLong;
}

}  // namespace

bool IsReadableMemory(const void *address, size_t bytes) {
  return RangeHasProtection(address, bytes, kReadableProtections);
}

bool IsWritableMemory(const void *address, size_t bytes) {
  return RangeHasProtection(address, bytes, kWritableProtections);
}

bool IsExecutableMemory(const void *address) {
  return address != nullptr &&
         AccessibleRegionEnd(reinterpret_cast<uintptr_t>(address), kExecutableProtections) != 0;
}

size_t ProbeStringLength(const char *text, size_t max_length) { return ProbeLength(text, max_length); }

size_t ProbeStringLength(const wchar_t *text, size_t max_length) {
  return ProbeLength(text, max_length);
}

}  // namespace qel
