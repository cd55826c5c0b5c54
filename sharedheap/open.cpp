// Shared heap: opening a heap and publishing new versions.
#include <windows.h>

#include <cstring>
#include <utility>

#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_list.h"
#include "qel_memory.h"
#include "qel_security.h"
#include "qel_syswrap.h"
#include "sharedheap/sharedheap_internal.h"

namespace qel {

namespace {

// Holds an acquired heap mutex until released or handed on with release().
class MutexHold {
 public:
  explicit MutexHold(HANDLE mutex) : mutex_(mutex) {}
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;
  ~MutexHold() {
    if (mutex_ != nullptr) SafeReleaseMutex(mutex_);
  }
  void release() { mutex_ = nullptr; }

 private:
  HANDLE mutex_;
};

enum class Backing { kPagingFile = 0, kFiles = 1 };

// Publishes a new version with the one retry the protocol allows, copies the caller's bytes into it
// (flushing them to a backing file) while the heap mutex is still held, then lists the handle.
void *PublishHandle(const char *name, uint32_t size, int global, const void *buffer, Backing backing) {
  SharedHeapHandle *handle = OpenHeapControl(name, NormalizeGlobalFlag(global), OpenMode::kOpenOrCreate,
                                             backing == Backing::kFiles ? 1 : 0);
  if (handle == nullptr) return nullptr;
  int published = PublishNewVersion(handle, size);
  if (published == 0) published = PublishNewVersion(handle, size);
  if (published != 0 && buffer != nullptr) {
    std::memcpy(handle->in_use.address, buffer, size);
    if (handle->in_use.backing_file != INVALID_HANDLE_VALUE) {
      QFlushViewOfFile(handle->in_use.address, size);
    }
  }
  UnlockHeap(handle);
  // Listed only after the heap mutex is given up: HeapListLock is never taken while one is held.
  if (published != 0) published = LinkHandle(handle);
  if (published == 0) {
    QSHfree(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace

SharedHeapHandle *OpenHeapControl(const char *name, int32_t global, OpenMode mode,
                                  int backing_requested) {
  global = global == 1 ? 1 : 0;
  UniqueHandle mutex(CreateHeapMutex(name, global));
  if (!mutex) return nullptr;
  if (!AcquireHeapMutex(mutex.get())) return nullptr;
  MutexHold hold(mutex.get());

  UniqueHandle section(CreateControlSection(name, global));
  if (!section) return nullptr;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  // Closing the handle of a section this call has just made destroys it again: an attach to a
  // missing heap leaves nothing behind.
  if (mode == OpenMode::kOpenExisting && !existed) return nullptr;

  QelBuffer<SharedHeapHandle> record(
      static_cast<SharedHeapHandle *>(Qcalloc(1, sizeof(SharedHeapHandle), 0)));
  if (!record) return nullptr;
  UniqueView view(
      QMapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(HeapControl)));
  if (!view) return nullptr;

  HeapControl *control = view.as<HeapControl>();
  if (!existed) {
    std::memset(control, 0, sizeof(HeapControl));
    control->published_slot = kNoSlot;
    control->backing_flag = backing_requested != 0 ? 1 : 0;
  }
  ++control->open_handle_count;

  SharedHeapHandle *handle = record.release();
  QInitializeDoubleLinkedList(&handle->link);
  handle->control_section = section.release();
  handle->mutex = mutex.release();
  handle->control = static_cast<HeapControl *>(view.release());
  std::memcpy(handle->name, name, std::strlen(name) + 1);  // validated: at most 63 bytes
  SetEmptyView(&handle->staged);
  SetEmptyView(&handle->in_use);
  handle->global = global;
  handle->marker = HeapHandleMarker;
  hold.release();  // the caller holds the mutex now
  return handle;
}

int32_t FindFreeSlot(const SharedHeapHandle *handle) {
  for (int32_t slot = 0; slot < kHeapSlotCount; ++slot) {
    if (handle->control->reference_counts[slot] == 0) return slot;
  }
  return kHeapSlotCount;
}

int PublishNewVersion(SharedHeapHandle *handle, uint32_t size) {
  const int32_t slot = FindFreeSlot(handle);
  if (slot == kHeapSlotCount || size == 0) return 0;
  HeapControl *control = handle->control;

  // A backing file that cannot be created (or a name that cannot safely name one) leaves the version
  // in the paging file.
  BackingPath path;
  UniqueFileHandle file;
  if (control->backing_flag != 0 && BackingFilePath(handle->name, slot, &path)) {
    file.reset(TCreateFile(path.text, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, GetNULLSecurityAttr(),
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  auto fail = [&] {
    if (file) {
      file.reset();
      TDeleteFile(path.text);
    }
    return 0;
  };

  const ObjectName section_name = VersionSectionName(handle->name, handle->global, slot);
  UniqueHandle section(QCreateFileMapping(file ? file.get() : INVALID_HANDLE_VALUE, GetNULLSecurityAttr(),
                                          PAGE_READWRITE, 0, size, section_name.text));
  if (!section) return fail();
  // A section of that name that outlived its slot's counts is not ours to reuse.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    section.reset();
    return fail();
  }
  void *address = QMapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (address == nullptr) return fail();

  handle->in_use = VersionView{slot, section.release(), address, file.release(), size};
  control->published_slot = slot;
  control->sizes[slot] = size;
  control->reference_counts[slot] = 1;
  return 1;
}

}  // namespace qel

using namespace qel;

QEL_API(void *) QSHattach(const char *name, int global) {
  if (ValidateHeapName(name) == 0) return nullptr;
  SharedHeapHandle *handle =
      OpenHeapControl(name, NormalizeGlobalFlag(global), OpenMode::kOpenExisting, 0);
  if (handle == nullptr) return nullptr;
  int result = StageCurrentVersion(handle);
  UnlockHeap(handle);
  if (result != 0) result = LinkHandle(handle);
  if (result == 0) {
    QSHfree(handle);
    return nullptr;
  }
  return handle;
}

QEL_API(void *) QSHmalloc(const char *name, uint32_t size, int global) {
  if (ValidateHeapName(name) == 0 || size == 0) return nullptr;
  return PublishHandle(name, size, global, nullptr, Backing::kPagingFile);
}

QEL_API(void *) QSHmallocfrombuffer(const char *name, const void *buffer, uint32_t size, int global) {
  if (ValidateHeapName(name) == 0 || size == 0 || buffer == nullptr) return nullptr;
  return PublishHandle(name, size, global, buffer, Backing::kPagingFile);
}

QEL_API(void *) QSHmallocmapfrombuffer(const char *name, const void *buffer, uint32_t size,
                                       int global) {
  if (ValidateHeapName(name) == 0 || size == 0 || buffer == nullptr) return nullptr;
  return PublishHandle(name, size, global, buffer, Backing::kFiles);
}
