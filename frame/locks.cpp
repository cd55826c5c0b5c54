// Lock handles (heap-allocated critical sections) and interlocked operations.
#include <windows.h>

#include "frame/frame_internal.h"
#include "frame/memory_probe.h"
#include "frame/seams.h"
#include "qel_locks.h"
#include "qel_memory.h"

static_assert(sizeof(CRITICAL_SECTION) == 24, "a lock handle points to a 24-byte critical section");

namespace {

// A slot the caller handed over that cannot be written is refused before anything is made: the
// lock would be lost, or (deleting) the slot could not be emptied.
bool IsUnwritableSlot(const QelLockHandle *slot) {
  if (qel::IsWritableRecord(slot)) return false;
  SetLastError(ERROR_INVALID_PARAMETER);
  return true;
}

}  // namespace

QEL_API(void) QInitializeCriticalSection(QelLockHandle *slot) {
  if (slot == nullptr || IsUnwritableSlot(slot)) return;
  auto *section = static_cast<CRITICAL_SECTION *>(Qmalloc(sizeof(CRITICAL_SECTION), 0));
  *slot = section;
  if (section != nullptr) InitializeCriticalSection(section);
}

QEL_API(void) QDeleteCriticalSection(QelLockHandle *slot) {
  if (slot == nullptr || IsUnwritableSlot(slot) || *slot == nullptr) return;
  auto *section = static_cast<CRITICAL_SECTION *>(*slot);
  DeleteCriticalSection(section);
  Qfree(section);
  *slot = nullptr;
}

QEL_API(void) QEnterCriticalSection(QelLockHandle lock) {
  EnterCriticalSection(static_cast<CRITICAL_SECTION *>(lock));
}

QEL_API(void) QLeaveCriticalSection(QelLockHandle lock) {
  LeaveCriticalSection(static_cast<CRITICAL_SECTION *>(lock));
}

// LONG is 32 bits on Windows; the casts only change the spelling of the type.
static_assert(sizeof(LONG) == sizeof(int32_t));

QEL_API(int32_t) QInterlockedIncrement(volatile int32_t *target) {
  return InterlockedIncrement(reinterpret_cast<volatile LONG *>(target));
}

QEL_API(int32_t) QInterlockedDecrement(volatile int32_t *target) {
  return InterlockedDecrement(reinterpret_cast<volatile LONG *>(target));
}

QEL_API(int32_t) QInterlockedExchange(volatile int32_t *target, int32_t value) {
  return InterlockedExchange(reinterpret_cast<volatile LONG *>(target), value);
}

QEL_API(int32_t) QInterlockedCompareExchange(volatile int32_t *target, int32_t exchange,
                                              int32_t comparand) {
  return InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(target), exchange, comparand);
}

QEL_API(int64_t) QInterlockedExchange64(volatile int64_t *target, int64_t value) {
  // Word by word under the process-wide lock: atomic only against other calls of this function.
  auto *words = reinterpret_cast<volatile uint32_t *>(target);
  QEnterCriticalSection(qel::Exchange64Lock);
  const uint32_t old_low = words[0];
  const uint32_t old_high = words[1];
  qel::seam::Exchange64Window();
  words[0] = static_cast<uint32_t>(value);
  words[1] = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
  QLeaveCriticalSection(qel::Exchange64Lock);
  return static_cast<int64_t>((static_cast<uint64_t>(old_high) << 32) | old_low);
}
