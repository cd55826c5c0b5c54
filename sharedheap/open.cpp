// Shared heap: opening a heap and publishing new versions.
#include <windows.h>

#include <cstring>
#include <new>
#include <utility>

#include "frame/lock_hold.h"
#include "frame/memory_probe.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_list.h"
#include "qel_memory.h"
#include "qel_security.h"
#include "qel_syswrap.h"
#include "sharedheap/sharedheap_internal.h"

namespace qel {

namespace {

enum class Backing { kPagingFile = 0, kFiles = 1 };

// HeapListLock held.
HeapRecord *FindHeapRecord(const char *name, int32_t global) {
  for (ListEntry *entry = HeapRecords.forward; entry != &HeapRecords; entry = entry->forward) {
    HeapRecord *record = CONTAINING_RECORD(entry, HeapRecord, link);
    if (record->global == global && std::strcmp(record->name, name) == 0) return record;
  }
  return nullptr;
}

// HeapListLock held: opens the heap's objects for a first handle of this process and lists the
// record with one reference. The heap mutex is taken before the control section is created or
// opened, so a new section is filled in before any other process can read it, and it stays held
// for the caller. NULL, with the last error set, on failure: whatever was opened is closed again
// (which also destroys a control section this call has just made).
HeapRecord *CreateHeapRecord(const char *name, int32_t global, OpenMode mode, int backing_requested,
                             HeapMutexHold *hold) {
  UniqueHandle mutex(CreateHeapMutex(name, global));
  if (!mutex) return nullptr;
  HeapMutexHold held = HeapMutexHold::Acquire(mutex.get());
  if (!held) return nullptr;
  UniqueHandle section(CreateControlSection(name, global));
  if (!section) return nullptr;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (mode == OpenMode::kOpenExisting && !existed) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  UniqueView view(
      QMapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(HeapControl)));
  if (!view) return nullptr;
  void *memory = Qcalloc(1, sizeof(HeapRecord), 0);
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }

  HeapControl *control = view.as<HeapControl>();
  if (!existed) {
    std::memset(control, 0, sizeof(HeapControl));
    control->published_slot = kNoSlot;
    control->backing_flag = backing_requested != 0 ? 1 : 0;
  }
  auto *record = new (memory) HeapRecord{};
  std::memcpy(record->name, name, std::strlen(name) + 1);  // validated: at most 63 bytes
  record->global = global;
  record->references = 1;
  record->mutex = std::move(mutex);
  record->control_section = std::move(section);
  record->control_view = std::move(view);
  QInsertHeadList(&HeapRecords, &record->link);
  *hold = std::move(held);  // the mutex handle it holds is the record's now
  return record;
}

// Heap mutex held (by *hold), for a handle that was opened but is not handed out: closes it, gives
// the mutex up and drops the handle, keeping the last error of the failure.
void DiscardOpenedHandle(SharedHeapHandle *handle, HeapMutexHold *hold) {
  PreservingLastError([&] {
    CloseHandleLocked(handle);
    hold->reset();
    UnpinHandle(handle);
  });
}

// Closes a handle that was opened but could not be listed, once its heap mutex was given up. A
// version it published that is still the newest is withdrawn with it, and the version it replaced
// (when still held) is the published one again: the failed call leaves the heap's newest version as
// it found it, instead of none.
void WithdrawHandle(SharedHeapHandle *handle, int32_t replaced) {
  HeapMutexHold hold = LockHeap(handle);
  if (!hold) return;
  HeapControl *control = handle->record->control();
  const int32_t own = handle->in_use.slot;
  const bool own_published = own != kNoSlot && PublishedSlot(control) == own;
  CloseHandleLocked(handle);
  if (own_published && control->published_slot == kNoSlot && replaced != kNoSlot &&
      control->reference_counts[replaced] != 0) {
    control->published_slot = replaced;
  }
  hold.reset();
  UnpinHandle(handle);
}

// The one way out of every opening operation: lists the handle once the heap mutex is given up
// (HeapListLock is never taken while one is held), or withdraws it when that fails. replaced: the
// slot published before this call published its own version (kNoSlot when it published none).
void *HandOut(SharedHeapHandle *handle, HeapMutexHold *hold, int32_t replaced = kNoSlot) {
  hold->reset();
  if (LinkHandle(handle) == 0) {
    PreservingLastError([handle, replaced] { WithdrawHandle(handle, replaced); });
    return nullptr;
  }
  return handle;
}

// Publishes a new version with the one retry the protocol allows, copies the caller's bytes into it
// (flushing them to a backing file) while the heap mutex is still held, then lists the handle.
void *PublishHandle(const char *name, uint32_t size, int global, const void *buffer, Backing backing) {
  HeapMutexHold hold;
  SharedHeapHandle *handle = OpenHeapControl(name, NormalizeGlobalFlag(global), OpenMode::kOpenOrCreate,
                                             backing == Backing::kFiles ? 1 : 0, &hold);
  if (handle == nullptr) return nullptr;
  const int32_t replaced = PublishedSlot(handle->record->control());
  if (PublishNewVersion(handle, size) == 0 && PublishNewVersion(handle, size) == 0) {
    DiscardOpenedHandle(handle, &hold);
    return nullptr;
  }
  if (buffer != nullptr) {
    void *address = handle->in_use.address.get();
    std::memcpy(address, buffer, size);
    if (handle->in_use.backing_file) QFlushViewOfFile(address, size);
  }
  return HandOut(handle, &hold, replaced);
}

// Failure value of an export, with the last error that says why.
void *Refuse(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// The checks every publishing export makes before anything is touched; 0 when the call may go on,
// else the last error to report.
DWORD CheckPublishArguments(const char *name, uint32_t size, const void *buffer, bool needs_buffer) {
  if (ValidateHeapName(name) == 0) return ERROR_INVALID_NAME;
  if (size == 0 || (needs_buffer && buffer == nullptr)) return ERROR_INVALID_PARAMETER;
  // The caller's bytes are copied under the heap mutex: proved readable first, so the copy cannot
  // fault with the mutex held.
  if (needs_buffer && !IsReadableMemory(buffer, size)) return ERROR_NOACCESS;
  return 0;
}

}  // namespace

SharedHeapHandle *OpenHeapControl(const char *name, int32_t global, OpenMode mode,
                                  int backing_requested, HeapMutexHold *hold) {
  global = global == 1 ? 1 : 0;
  if (HeapListLock == nullptr) {  // the library's attach work has not run
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  QelBuffer<void> memory(Qcalloc(1, sizeof(SharedHeapHandle), 0));
  if (!memory) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }

  HeapMutexHold held;
  HeapRecord *record = nullptr;
  {
    LockHold guard(HeapListLock);
    record = FindHeapRecord(name, global);
    if (record != nullptr) {
      ++record->references;
    } else {
      record = CreateHeapRecord(name, global, mode, backing_requested, &held);
      if (record == nullptr) return nullptr;
    }
  }
  // A heap this process already holds: its mutex is taken outside the list lock.
  if (!held) {
    held = HeapMutexHold::Acquire(record->mutex.get());
    if (!held) {
      PreservingLastError([record] { ReleaseHeapRecord(record); });
      return nullptr;
    }
  }

  ++record->control()->open_handle_count;
  auto *handle = new (memory.release()) SharedHeapHandle{};
  QInitializeDoubleLinkedList(&handle->link);
  handle->record = record;
  handle->pins.store(1, std::memory_order_relaxed);
  handle->marker = HeapHandleMarker;
  *hold = std::move(held);
  return handle;
}

int32_t FindFreeSlot(const SharedHeapHandle *handle) {
  const HeapControl *control = handle->record->control();
  for (int32_t slot = 0; slot < kHeapSlotCount; ++slot) {
    if (control->reference_counts[slot] == 0) return slot;
  }
  return kHeapSlotCount;
}

int PublishNewVersion(SharedHeapHandle *handle, uint32_t size) {
  const int32_t slot = FindFreeSlot(handle);
  if (slot == kHeapSlotCount) {
    SetLastError(ERROR_NO_MORE_ITEMS);  // all 64 versions are live
    return 0;
  }
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const HeapRecord *record = handle->record;
  HeapControl *control = record->control();

  // A backing file that cannot be created (or a name that cannot safely name one) leaves the version
  // in the paging file.
  VersionView view;
  BackingPath path;
  if (control->backing_flag != 0 && BackingFilePath(record->name, slot, &path)) {
    view.backing_file.reset(TCreateFile(path.text, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        GetNULLSecurityAttr(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
  }
  auto fail = [&] {
    if (view.backing_file) {
      PreservingLastError([&] {
        view.backing_file.reset();
        TDeleteFile(path.text);
      });
    }
    return 0;
  };

  const ObjectName section_name = VersionSectionName(record->name, record->global, slot);
  view.section.reset(QCreateFileMapping(view.backing_file ? view.backing_file.get() : INVALID_HANDLE_VALUE,
                                        GetNULLSecurityAttr(), PAGE_READWRITE, 0, size, section_name.text));
  if (!view.section) return fail();
  // A section of that name that outlived its slot's counts is not ours to reuse.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    view.section.reset();
    SetLastError(ERROR_ALREADY_EXISTS);
    return fail();
  }
  view.address.reset(QMapViewOfFile(view.section.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!view.address) return fail();

  view.slot = slot;
  view.size = size;
  handle->in_use = std::move(view);
  control->published_slot = slot;
  control->sizes[slot] = size;
  control->reference_counts[slot] = 1;
  return 1;
}

}  // namespace qel

using namespace qel;

QEL_API(void *) QSHattach(const char *name, int global) {
  if (ValidateHeapName(name) == 0) return Refuse(ERROR_INVALID_NAME);
  HeapMutexHold hold;
  SharedHeapHandle *handle =
      OpenHeapControl(name, NormalizeGlobalFlag(global), OpenMode::kOpenExisting, 0, &hold);
  if (handle == nullptr) return nullptr;
  if (StageCurrentVersion(handle) == 0) {
    // The published version's section is gone (its holders ended without closing).
    SetLastError(ERROR_FILE_NOT_FOUND);
    DiscardOpenedHandle(handle, &hold);
    return nullptr;
  }
  return HandOut(handle, &hold);
}

QEL_API(void *) QSHmalloc(const char *name, uint32_t size, int global) {
  if (const DWORD error = CheckPublishArguments(name, size, nullptr, false)) return Refuse(error);
  return PublishHandle(name, size, global, nullptr, Backing::kPagingFile);
}

QEL_API(void *) QSHmallocfrombuffer(const char *name, const void *buffer, uint32_t size, int global) {
  if (const DWORD error = CheckPublishArguments(name, size, buffer, true)) return Refuse(error);
  return PublishHandle(name, size, global, buffer, Backing::kPagingFile);
}

QEL_API(void *) QSHmallocmapfrombuffer(const char *name, const void *buffer, uint32_t size,
                                       int global) {
  if (const DWORD error = CheckPublishArguments(name, size, buffer, true)) return Refuse(error);
  return PublishHandle(name, size, global, buffer, Backing::kFiles);
}
