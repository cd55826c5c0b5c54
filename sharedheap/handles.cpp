// Shared heap: handle validation, the heap mutex guard and LockHeap, and the lifetime of handle and
// heap records.
#include <windows.h>

#include <atomic>
#include <utility>

#include "frame/lock_hold.h"
#include "frame/memory_probe.h"
#include "qel_kobjects.h"
#include "qel_memory.h"
#include "qel_syswrap.h"
#include "sharedheap/sharedheap_internal.h"

namespace qel {

namespace {

std::atomic<LockHeapHook> CurrentLockHeapHook{nullptr};

void CallLockHeapHook(SharedHeapHandle *handle, LockStage stage) {
  if (LockHeapHook hook = CurrentLockHeapHook.load(std::memory_order_acquire)) hook(handle, stage);
}

}  // namespace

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

HeapMutexHold HeapMutexHold::Acquire(HANDLE mutex) {
  HeapMutexHold hold;
  const DWORD result = QWaitForSingleObject(mutex, INFINITE);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
    hold.mutex_ = mutex;
    hold.abandoned_ = result == WAIT_ABANDONED;
  }
  return hold;  // WAIT_FAILED: the system's last error stands
}

HeapMutexHold::HeapMutexHold(HeapMutexHold &&other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)),
      abandoned_(std::exchange(other.abandoned_, false)),
      pinned_(std::exchange(other.pinned_, nullptr)) {}

HeapMutexHold &HeapMutexHold::operator=(HeapMutexHold &&other) noexcept {
  if (this != &other) {
    reset();
    mutex_ = std::exchange(other.mutex_, nullptr);
    abandoned_ = std::exchange(other.abandoned_, false);
    pinned_ = std::exchange(other.pinned_, nullptr);
  }
  return *this;
}

void HeapMutexHold::reset() {
  // The mutex goes first: the last unpin may take HeapListLock, never taken while a heap mutex is
  // held.
  if (HANDLE mutex = std::exchange(mutex_, nullptr)) PreservingLastError([mutex] { QReleaseMutex(mutex); });
  abandoned_ = false;
  if (SharedHeapHandle *handle = std::exchange(pinned_, nullptr)) {
    PreservingLastError([handle] { UnpinHandle(handle); });
  }
}

HeapMutexHold LockHeap(SharedHeapHandle *handle) {
  HeapMutexHold hold;
  if (IsValidHeapHandle(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return hold;
  }
  // From here the handle record, its HeapRecord and the mutex handle stay valid until the guard lets
  // go, whoever closes the handle meanwhile.
  handle->pins.fetch_add(1, std::memory_order_relaxed);
  hold.pinned_ = handle;
  CallLockHeapHook(handle, LockStage::kAboutToWait);
  HeapMutexHold acquired = HeapMutexHold::Acquire(handle->record->mutex.get());
  if (!acquired) return hold;  // drops the pin, keeps the wait's error
  CallLockHeapHook(handle, LockStage::kAcquired);
  hold.mutex_ = std::exchange(acquired.mutex_, nullptr);
  hold.abandoned_ = acquired.abandoned_;
  // Another thread may have closed the handle while this one waited.
  if (handle->marker != HeapHandleMarker) {
    hold.reset();
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return hold;
}

void SetLockHeapHookForTest(LockHeapHook hook) { CurrentLockHeapHook.store(hook, std::memory_order_release); }

void UnpinHandle(SharedHeapHandle *handle) {
  if (handle->pins.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  HeapRecord *record = handle->record;
  // A closed handle's views are empty already; an unclosed one (at unload) never gets here.
  handle->~SharedHeapHandle();
  Qfree(handle);
  ReleaseHeapRecord(record);
}

void ReleaseHeapRecord(HeapRecord *record) {
  {
    LockHold guard(HeapListLock);
    if (--record->references != 0) return;
    QRemoveEntryList(&record->link);
  }
  record->~HeapRecord();
  Qfree(record);
}

int32_t PublishedSlot(const HeapControl *control) {
  const int32_t slot = control->published_slot;
  return slot >= 0 && slot < kHeapSlotCount ? slot : kNoSlot;
}

}  // namespace qel
