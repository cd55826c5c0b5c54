// Sync element handles: creation and destruction, the index of live elements that every handle is
// checked against, and the dispatch of the lock operations by kind.
#include <windows.h>

#include <climits>
#include <cstring>
#include <new>

#include "frame/memory_probe.h"
#include "os/os_internal.h"
#include "qel_memory.h"
#include "qel_sync.h"
#include "sync/sync_internal.h"

namespace qel {

std::atomic<LiveSyncBits *> LiveSyncBlocks[kLiveBlockCount];

namespace {

struct LiveBit {
  std::atomic<uint32_t> *word;
  uint32_t mask;
};

// The element's bit; its page of bits must exist (PrepareLiveSyncIndex).
LiveBit LiveBitOf(const void *element) {
  const auto address = reinterpret_cast<uintptr_t>(element);
  LiveSyncBits *bits = LiveSyncBlocks[address >> kLiveBlockShift].load(std::memory_order_acquire);
  const uint32_t granule =
      (address >> kLiveGranuleShift) & ((uint32_t{1} << (kLiveBlockShift - kLiveGranuleShift)) - 1);
  return LiveBit{&bits->words[granule / 32], uint32_t{1} << (granule % 32)};
}

// Reads a caller's handle variable, which may sit at any alignment.
void *LoadHandle(void *const *variable) {
  void *handle;
  memcpy(&handle, variable, sizeof handle);
  return handle;
}
void StoreHandle(void **variable, void *handle) { memcpy(variable, &handle, sizeof handle); }

// The caller's handle variable (NULL included), proved writable before it is read or written.
bool IsWritableVariable(void **variable) {
  if (IsWritableMemory(variable, sizeof *variable)) return true;
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

// Takes down what a set-up made. A cross-process element whose mutex wait failed is left as it was:
// 0, and the caller keeps a live handle it can destroy again.
int DestroyElementBody(SyncElement *element) {
  if (element->kind == SyncKindLocal) {
    DestroyLocalSync(&element->body.local);
    return 1;
  }
  CrossProcessSync &cross = element->body.cross;
  if (cross.entry != nullptr && DestroySyncEntryRef(cross.table, cross.entry) == 0) return 0;
  ReleaseSyncTable(cross.table);
  cross = CrossProcessSync{};
  return 1;
}

// The lock operation of the element's kind; 0 with ERROR_INVALID_HANDLE for anything that is not a
// live element.
template <int (*Local)(LocalSync &), int (*Cross)(SyncTableRef *, SyncEntryRef *)>
int32_t DispatchSyncOperation(void *handle) {
  SyncElement *element = LiveSyncElement(handle);
  if (element == nullptr) return 0;
  if (element->kind == SyncKindLocal) return Local(element->body.local);
  return Cross(element->body.cross.table, element->body.cross.entry);
}

}  // namespace

bool PrepareLiveSyncIndex(const void *element) {
  std::atomic<LiveSyncBits *> &block =
      LiveSyncBlocks[reinterpret_cast<uintptr_t>(element) >> kLiveBlockShift];
  if (block.load(std::memory_order_acquire) != nullptr) return true;
  void *memory = Qcalloc(1, sizeof(LiveSyncBits), 0);
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  auto *bits = new (memory) LiveSyncBits{};
  LiveSyncBits *expected = nullptr;
  // Another thread may have made the page meanwhile: one page wins, the other is freed.
  if (!block.compare_exchange_strong(expected, bits, std::memory_order_acq_rel)) Qfree(memory);
  return true;
}

void MarkSyncElementLive(const void *element) {
  const LiveBit bit = LiveBitOf(element);
  bit.word->fetch_or(bit.mask, std::memory_order_release);
}

bool UnmarkSyncElementLive(const void *element) {
  if (!IsLiveSyncElement(element)) return false;
  const LiveBit bit = LiveBitOf(element);
  return (bit.word->fetch_and(~bit.mask, std::memory_order_acq_rel) & bit.mask) != 0;
}

SyncElement *LiveSyncElement(void *handle) {
  if (IsLiveSyncElement(handle)) {
    auto *element = static_cast<SyncElement *>(handle);
    const LocalSync &local = element->body.local;
    const CrossProcessSync &cross = element->body.cross;
    if ((element->kind == SyncKindLocal && local.lock != nullptr && local.reader_semaphore != nullptr &&
         local.writer_semaphore != nullptr) ||
        (element->kind == SyncKindCrossProcess && cross.entry != nullptr && cross.table != nullptr)) {
      return element;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace qel

using namespace qel;

QEL_API(int32_t)
TCreateSyncElement(QelSyncElement *variable, const wchar_t *name, SECURITY_ATTRIBUTES *attributes,
                   int32_t scope) {
  if (!IsWritableVariable(variable)) return 0;
  QelBuffer<SyncElement> element(static_cast<SyncElement *>(Qcalloc(1, sizeof(SyncElement), 0)));
  if (!element) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!PrepareLiveSyncIndex(element.get())) return 0;
  int made;
  if (name == nullptr) {
    element.get()->kind = SyncKindLocal;
    made = CreateLocalSync(&element.get()->body.local);
  } else {
    element.get()->kind = SyncKindCrossProcess;
    made = CreateCrossProcessSync(&element.get()->body.cross, name, attributes, scope);
  }
  if (made == 0) {
    PreservingLastError([&element] { DestroyElementBody(element.get()); });
    return 0;  // the handle variable keeps its old value
  }
  MarkSyncElementLive(element.get());
  StoreHandle(variable, element.release());
  // 183 from a named creation that opened an existing name stays for the caller to read.
  if (name == nullptr) SetLastError(ERROR_SUCCESS);
  return 1;
}

QEL_API(int32_t)
QCreateSyncElement(QelSyncElement *variable, const char *name, SECURITY_ATTRIBUTES *attributes,
                   int32_t scope) {
  if (name == nullptr) return TCreateSyncElement(variable, nullptr, attributes, scope);
  // Probed before the conversion reads it: no locale needs more than MB_LEN_MAX bytes a character.
  const size_t length = ProbeStringLength(name, kMaxSyncNameUnits * MB_LEN_MAX);
  if (length == kStringUnreadable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (length == kStringTooLong) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  WideName wide(NarrowToWide(name));
  if (!wide) return 0;  // empty or not convertible: NarrowToWide said why
  return TCreateSyncElement(variable, wide.get(), attributes, scope);
}

QEL_API(int32_t) QDestroySyncElement(QelSyncElement *variable) {
  if (!IsWritableVariable(variable)) return 0;
  void *handle = LoadHandle(variable);
  if (LiveSyncElement(handle) == nullptr) return 0;
  // One of two threads destroying the element at once goes on; the other finds it gone.
  if (!UnmarkSyncElementLive(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto *element = static_cast<SyncElement *>(handle);
  if (DestroyElementBody(element) == 0) {
    MarkSyncElementLive(element);
    return 0;
  }
  Qfree(element);
  StoreHandle(variable, nullptr);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

QEL_API(int32_t) QAdquireSyncLite(QelSyncElement element) {
  return DispatchSyncOperation<&LocalAcquireShared, &CrossAcquireShared>(element);
}

QEL_API(int32_t) QAdquireSyncExclusive(QelSyncElement element) {
  return DispatchSyncOperation<&LocalAcquireExclusive, &CrossAcquireExclusive>(element);
}

// Exported under a second name, QReleaseSyncExclusive (qelalloc.def).
QEL_API(int32_t) QReleaseSyncLite(QelSyncElement element) {
  return DispatchSyncOperation<&LocalRelease, &CrossRelease>(element);
}

QEL_API(int32_t) QSyncExclusiveToShared(QelSyncElement element) {
  return DispatchSyncOperation<&LocalExclusiveToShared, &CrossExclusiveToShared>(element);
}

QEL_API(int32_t) QSyncSharedToExclusive(QelSyncElement element) {
  return DispatchSyncOperation<&LocalSharedToExclusive, &CrossSharedToExclusive>(element);
}
