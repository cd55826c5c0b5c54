// Shared heap: staging and switching versions, the getters, and closing a handle.
#include <windows.h>

#include <cstring>
#include <utility>

#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_memory.h"
#include "qel_security.h"
#include "qel_syswrap.h"
#include "sharedheap/sharedheap_internal.h"

namespace qel {

namespace {

// The bytes a view really covers, from its base to the end of its region. The size recorded in the
// control section is written by other processes: a version is only used when its view covers it.
size_t MappedBytes(const void *view) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(view, &info, sizeof info) == 0) return 0;
  return info.RegionSize - (static_cast<const char *>(view) - static_cast<const char *>(info.BaseAddress));
}

// Runs an operation of a live handle under its heap mutex; failure_value (with the last error LockHeap
// left) when the lock fails.
template <typename Result, typename Operation>
Result WithLockedHeap(void *opaque, Result failure_value, Operation operation) {
  auto *handle = static_cast<SharedHeapHandle *>(opaque);
  const HeapMutexHold hold = LockHeap(handle);
  if (!hold) return failure_value;
  return operation(handle);
}

// Heap mutex held: stages the published version when neither view holds it yet.
void StageIfNewer(SharedHeapHandle *handle) {
  const int32_t published = PublishedSlot(handle->record->control());
  if (published != kNoSlot && published != handle->in_use.slot && published != handle->staged.slot) {
    StageCurrentVersion(handle);
  }
}

}  // namespace

int OpenOrCreateSection(const char *name, uint32_t size, VersionView *view, bool *existed) {
  if (name == nullptr || size == 0 || view == nullptr) return 0;
  UniqueHandle mapping(QCreateFileMapping(INVALID_HANDLE_VALUE, GetNULLSecurityAttr(), PAGE_READWRITE,
                                          0, size, name));
  if (!mapping) return 0;
  const bool existed_before = GetLastError() == ERROR_ALREADY_EXISTS;
  UniqueView address(QMapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!address) return 0;
  // An existing section smaller than the size asked for is not the version it claims to be.
  if (MappedBytes(address.get()) < size) return 0;
  if (!existed_before) std::memset(address.get(), 0, size);
  if (existed != nullptr) *existed = existed_before;
  view->section = std::move(mapping);
  view->address = std::move(address);
  return 1;
}

int StageCurrentVersion(SharedHeapHandle *handle) {
  const HeapRecord *record = handle->record;
  HeapControl *control = record->control();
  const int32_t published = PublishedSlot(control);
  if (published == kNoSlot || published == handle->staged.slot || published == handle->in_use.slot) {
    return 1;
  }
  const uint32_t size = control->sizes[published];
  const ObjectName section_name = VersionSectionName(record->name, record->global, published);
  VersionView view;
  bool existed = false;
  if (OpenOrCreateSection(section_name.text, size, &view, &existed) == 0) return 1;
  if (!existed) {
    // Every holder of the published version ended without closing: it is gone. The empty section
    // just made disappears with the view.
    control->published_slot = kNoSlot;
    return 0;
  }
  ReleaseVersionView(handle, &handle->staged);
  view.slot = published;
  view.size = size;
  handle->staged = std::move(view);
  ++control->reference_counts[published];
  return 1;
}

void ReleaseVersionView(SharedHeapHandle *handle, VersionView *view) {
  const int32_t slot = view->slot;
  if (slot == kNoSlot) return;
  *view = VersionView{};  // unmaps and closes
  if (slot < 0 || slot >= kHeapSlotCount) return;

  const HeapRecord *record = handle->record;
  HeapControl *control = record->control();
  uint32_t &count = control->reference_counts[slot];
  if (count > 0) --count;  // never wrap a count that another process has already dropped
  if (count != 0) return;
  control->sizes[slot] = 0;
  if (control->published_slot == slot) control->published_slot = kNoSlot;
  BackingPath path;
  if (control->backing_flag == 1 && BackingFilePath(record->name, slot, &path)) TDeleteFile(path.text);
}

void CloseHandleLocked(SharedHeapHandle *handle) {
  handle->marker = FreedHandleMarker;
  ReleaseVersionView(handle, &handle->staged);
  ReleaseVersionView(handle, &handle->in_use);
  uint32_t &open_count = handle->record->control()->open_handle_count;
  if (open_count > 0) --open_count;
}

}  // namespace qel

using namespace qel;

QEL_API(void *) QSHgetbuffer(void *opaque) {
  return WithLockedHeap<void *>(opaque, nullptr, [](SharedHeapHandle *handle) -> void * {
    StageIfNewer(handle);
    VersionView &staged = handle->staged;
    if (!staged.empty() && staged.slot != handle->in_use.slot) {
      ReleaseVersionView(handle, &handle->in_use);
      handle->in_use = std::move(staged);
      staged = VersionView{};
    }
    return handle->in_use.address.get();
  });
}

QEL_API(int) QSHhaschanged(void *opaque) {
  return WithLockedHeap<int>(opaque, -1, [](SharedHeapHandle *handle) {
    StageIfNewer(handle);
    const int32_t published = PublishedSlot(handle->record->control());
    return !handle->staged.empty() && handle->staged.slot == published ? 1 : 0;
  });
}

QEL_API(uint32_t) QSHgetsize(void *opaque) {
  return WithLockedHeap<uint32_t>(opaque, 0,
                                  [](SharedHeapHandle *handle) { return handle->in_use.size; });
}

QEL_API(const char *) QSHgetname(void *opaque) {
  // The name lives in the heap's record, which outlives every handle of the heap.
  return WithLockedHeap<const char *>(
      opaque, nullptr, [](SharedHeapHandle *handle) -> const char * { return handle->record->name; });
}

QEL_API(int) QSHgetid(void *opaque) {
  return WithLockedHeap<int>(opaque, -1, [](SharedHeapHandle *handle) { return handle->in_use.slot; });
}

QEL_API(void) QSHfree(void *opaque) {
  auto *handle = static_cast<SharedHeapHandle *>(opaque);
  if (IsValidHeapHandle(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return;
  }
  // Unlisted before the heap mutex is taken: HeapListLock is never taken while one is held.
  UnlinkHandle(handle);
  HeapMutexHold hold = LockHeap(handle);
  if (!hold) return;  // another thread closed it meanwhile, or the wait failed
  CloseHandleLocked(handle);
  hold.reset();          // gives the mutex up, then LockHeap's pin
  UnpinHandle(handle);   // the open handle's own pin: the last one frees the record
}

// One routine exported under two names (QSHcanupdate = QSHrealloc): it reads no argument.
QEL_API(int) QSHrealloc(...) { return 1; }

QEL_API(int) QSHsynclost(...) { return 0; }
