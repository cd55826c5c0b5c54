// Probing caller memory without faulting. The library builds with mingw, which has no structured
// exception handling, so a pointer from a caller is proved readable (or writable) by querying its
// pages before it is touched. A probe is a snapshot: another thread that releases the memory
// afterwards can still make the access fault.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qel {

// True when every byte of [address, address + bytes) is committed memory that is neither a guard nor
// a no-access page and is readable (or writable). A NULL address, 0 bytes or a range that wraps
// around the end of the address space is refused. A guard page stays armed.
bool IsReadableMemory(const void *address, size_t bytes);
bool IsWritableMemory(const void *address, size_t bytes);

// Small ranges are proved by touching them under a vectored exception handler that the first probe
// puts in place (see memory_probe.cpp); the library's detach work takes it out again, before the code
// it points to goes away.
void ReleaseMemoryProbes();

// True when address lies in committed memory that may be executed (not a guard page): a routine a
// caller hands over that is anything else would fault the moment it is called.
bool IsExecutableMemory(const void *address);

namespace probe_detail {

// What the record probes below use of memory_probe.cpp: the touches (one instruction each at a known
// address, whose fault the touch handler answers with 0) and the handler's state.
extern "C" int qel_touch_read(uintptr_t address);
extern "C" int qel_touch_write(uintptr_t address);
extern "C" int qel_touch_output(uintptr_t address);
extern std::atomic<int> TouchHandlerState;  // 0 none, 1 being registered, 2 in place, 3 unavailable
constexpr int kTouchHandlerInPlace = 2;
constexpr uintptr_t kTouchPageSize = 4096;

// A record within one page, once the handler is in place, is proved by one touch made inline: the
// probes of the containers run on every call, and the range walk costs as much again as the touch.
// Anything else (the first probe of the process, which puts the handler in place, included) takes
// the whole way through the range probe.
template <size_t Alignment, size_t Bytes, int (*Touch)(uintptr_t),
          bool (*RangeProbe)(const void *, size_t)>
bool ProbeRecord(const void *record) {
  const auto address = reinterpret_cast<uintptr_t>(record);
  if (address % Alignment != 0) return false;
  if (address != 0 && address % kTouchPageSize + Bytes <= kTouchPageSize &&
      TouchHandlerState.load(std::memory_order_acquire) == kTouchHandlerInPlace) {
    return Touch(address) != 0;
  }
  return RangeProbe(record, Bytes);
}

}  // namespace probe_detail

// A caller's record of type T: aligned for T, and readable (writable) as a whole.
template <typename T>
bool IsReadableRecord(const T *record) {
  return probe_detail::ProbeRecord<alignof(T), sizeof(T), probe_detail::qel_touch_read,
                                   IsReadableMemory>(record);
}
template <typename T>
bool IsWritableRecord(const T *record) {
  return probe_detail::ProbeRecord<alignof(T), sizeof(T), probe_detail::qel_touch_write,
                                   IsWritableMemory>(record);
}

// A caller's output variable of type T, which the call is about to write: as IsWritableRecord, but on
// one page the touch writes the byte it read back with a plain store instead of an interlocked
// instruction (a fraction of the cost, for probes made at every step of an enumeration). A store
// another thread made to that byte in between would be lost: only for a variable that no one else
// writes during the call.
template <typename T>
bool IsWritableOutput(T *variable) {
  return probe_detail::ProbeRecord<alignof(T), sizeof(T), probe_detail::qel_touch_output,
                                   IsWritableMemory>(variable);
}

// The length of a caller's string, read only as far as its pages are readable: the number of
// characters before the terminator when it lies within the first max_length + 1 characters, else
// kStringTooLong (no terminator among them) or kStringUnreadable (a NULL pointer, or an unreadable
// page before the terminator or the limit).
constexpr size_t kStringTooLong = static_cast<size_t>(-1);
constexpr size_t kStringUnreadable = static_cast<size_t>(-2);
// A limit for strings of any length (a string cannot be longer than the address space).
constexpr size_t kAnyStringLength = static_cast<size_t>(-1) / 4;
size_t ProbeStringLength(const char *text, size_t max_length);
size_t ProbeStringLength(const wchar_t *text, size_t max_length);

}  // namespace qel
