// Probing caller memory without faulting (see memory_probe.h).
#include "frame/memory_probe.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace qel {

// 0 none, 1 being registered, 2 in place, 3 not available on this system.
std::atomic<int> probe_detail::TouchHandlerState{0};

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

// Walks the regions that cover [begin, end).
bool RegionsHaveProtection(uintptr_t begin, uintptr_t end, DWORD wanted) {
  for (uintptr_t cursor = begin; cursor < end;) {
    cursor = AccessibleRegionEnd(cursor, wanted);
    if (cursor == 0) return false;
  }
  return true;
}

// ---- touches
//
// A page query costs about as much as a container operation many times over, so small ranges are
// proved by touching one byte of each of their pages instead: a read, or an interlocked OR with 0 that
// needs write access but changes nothing. Each touch is one instruction at a known address; a fault
// there is turned by a vectored handler into the answer "not accessible". A guard page that a touch
// sets off is armed again, so the answer and the pages stay what the page query would leave. Larger
// ranges are queried (touching them would bring in pages nobody asked for), and so is everything
// while the handler is not in place (systems without vectored handlers, or while it is registered).
// The output touch reads the byte and writes it back with two plain instructions (each at a known
// address): it costs a fraction of the interlocked one, and is only used on a variable the call is
// about to write itself.

// The touches themselves (qel_touch_read, qel_touch_write, qel_touch_output) are declared in
// memory_probe.h.
using probe_detail::qel_touch_read;
using probe_detail::qel_touch_write;
using probe_detail::TouchHandlerState;
extern "C" {
extern const char qel_touch_read_at[], qel_touch_write_at[], qel_touch_output_read_at[],
    qel_touch_output_write_at[], qel_touch_faulted[];
}

asm(R"(
    .text
    .globl _qel_touch_read, _qel_touch_read_at, _qel_touch_write, _qel_touch_write_at
    .globl _qel_touch_output, _qel_touch_output_read_at, _qel_touch_output_write_at
    .globl _qel_touch_faulted
_qel_touch_read:
    movl 4(%esp), %ecx
_qel_touch_read_at:
    movb (%ecx), %al
    movl $1, %eax
    ret
_qel_touch_write:
    movl 4(%esp), %ecx
_qel_touch_write_at:
    lock orb $0, (%ecx)
    movl $1, %eax
    ret
_qel_touch_output:
    movl 4(%esp), %ecx
_qel_touch_output_read_at:
    movb (%ecx), %al
_qel_touch_output_write_at:
    movb %al, (%ecx)
    movl $1, %eax
    ret
_qel_touch_faulted:
    xorl %eax, %eax
    ret
)");

constexpr uintptr_t kPageSize = 4096;        // the x86 page
constexpr size_t kLargestTouchedRange = 65536;

LONG CALLBACK RecoverFromTouch(EXCEPTION_POINTERS *info) {
  const EXCEPTION_RECORD *record = info->ExceptionRecord;
  CONTEXT *context = info->ContextRecord;
  const auto *at = reinterpret_cast<const char *>(record->ExceptionAddress);
  if (at != qel_touch_read_at && at != qel_touch_write_at && at != qel_touch_output_read_at &&
      at != qel_touch_output_write_at) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const DWORD code = record->ExceptionCode;
  if (code != EXCEPTION_ACCESS_VIOLATION && code != STATUS_GUARD_PAGE_VIOLATION &&
      code != EXCEPTION_IN_PAGE_ERROR) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (code == STATUS_GUARD_PAGE_VIOLATION) {
    // The system has just disarmed the page; the touched address is in ecx.
    MEMORY_BASIC_INFORMATION page;
    if (VirtualQuery(reinterpret_cast<void *>(context->Ecx), &page, sizeof page) != 0) {
      DWORD old = 0;
      VirtualProtect(reinterpret_cast<void *>(context->Ecx & ~(kPageSize - 1)), 1,
                     page.Protect | PAGE_GUARD, &old);
    }
  }
  context->Eip = reinterpret_cast<DWORD>(qel_touch_faulted);
  return EXCEPTION_CONTINUE_EXECUTION;
}

void *TouchHandler = nullptr;

bool TouchHandlerInPlace() {
  int state = TouchHandlerState.load(std::memory_order_acquire);
  if (state == probe_detail::kTouchHandlerInPlace) return true;
  if (state != 0 || !TouchHandlerState.compare_exchange_strong(state, 1)) return false;
  using AddHandler = PVOID(WINAPI *)(ULONG, PVECTORED_EXCEPTION_HANDLER);
  const auto add = reinterpret_cast<AddHandler>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "AddVectoredExceptionHandler")));
  // First in the chain: it answers only for its own two instructions.
  TouchHandler = add != nullptr ? add(1, &RecoverFromTouch) : nullptr;
  TouchHandlerState.store(TouchHandler != nullptr ? probe_detail::kTouchHandlerInPlace : 3,
                          std::memory_order_release);
  return TouchHandler != nullptr;
}

bool TouchPages(uintptr_t begin, uintptr_t end, bool write) {
  for (uintptr_t cursor = begin;;) {
    if ((write ? qel_touch_write(cursor) : qel_touch_read(cursor)) == 0) return false;
    cursor = (cursor & ~(kPageSize - 1)) + kPageSize;
    if (cursor >= end || cursor == 0) return true;
  }
}

bool RangeHasProtection(const void *address, size_t bytes, DWORD wanted, bool write) {
  if (address == nullptr || bytes == 0) return false;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = begin + bytes;
  if (end < begin) return false;
  if (bytes <= kLargestTouchedRange && TouchHandlerInPlace()) return TouchPages(begin, end, write);
  return RegionsHaveProtection(begin, end, wanted);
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
  return RangeHasProtection(address, bytes, kReadableProtections, false);
}

bool IsWritableMemory(const void *address, size_t bytes) {
  return RangeHasProtection(address, bytes, kWritableProtections, true);
}

void ReleaseMemoryProbes() {
  if (TouchHandlerState.load(std::memory_order_acquire) != probe_detail::kTouchHandlerInPlace) return;
  using RemoveHandler = ULONG(WINAPI *)(PVOID);
  const auto remove = reinterpret_cast<RemoveHandler>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "RemoveVectoredExceptionHandler")));
  if (remove != nullptr) remove(TouchHandler);
  TouchHandler = nullptr;
  TouchHandlerState.store(0, std::memory_order_release);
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
