// Named elements in the shared table: creating and opening an entry with its three kernel objects
// (element mutex, reader and writer semaphores), and destroying a process's reference to it.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "frame/memory_probe.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_memory.h"
#include "qel_syswrap.h"
#include "sync/sync_internal.h"

namespace qel {

namespace {

// A caller's name of 1 to 39 units, copied out of the caller's memory once it proved readable.
struct CheckedName {
  bool valid = false;
  wchar_t text[kSyncNameUnits] = {};
};

CheckedName CopyElementName(const wchar_t *name) {
  CheckedName copy;
  const size_t length = ProbeStringLength(name, kMaxSyncNameUnits);
  if (length == kStringUnreadable) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else if (length == 0 || length == kStringTooLong) {
    SetLastError(ERROR_INVALID_NAME);
  } else {
    wmemcpy(copy.text, name, length);
    copy.valid = true;
  }
  return copy;
}

// The name stored in an entry, when it is 1 to 39 units with its terminator inside the field.
CheckedName CopyStoredName(const SyncEntry *entry) {
  CheckedName copy;
  const size_t length = wcsnlen(entry->name, kSyncNameUnits);
  if (length == 0 || length > kMaxSyncNameUnits) return copy;
  wmemcpy(copy.text, entry->name, length);
  copy.valid = true;
  return copy;
}

// Security attributes are read by the system: the record and its descriptor's header must be.
bool AreReadableAttributes(const SECURITY_ATTRIBUTES *attributes) {
  if (!IsReadableMemory(attributes, sizeof(SECURITY_ATTRIBUTES))) return false;
  const void *descriptor = attributes->lpSecurityDescriptor;
  return descriptor == nullptr || IsReadableMemory(descriptor, sizeof(SECURITY_DESCRIPTOR));
}

// The first failure's last-error value among several calls made before any is looked at.
class FirstError {
 public:
  void Note(bool succeeded) {
    if (!succeeded && error_ == ERROR_SUCCESS) error_ = GetLastError();
  }
  void NoteAs(bool succeeded, DWORD error) {
    if (!succeeded && error_ == ERROR_SUCCESS) error_ = error;
  }
  DWORD error() const { return error_ == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error_; }

 private:
  DWORD error_ = ERROR_SUCCESS;
};

SyncEntryRef *NewEntryRef(UniqueHandle &mutex, UniqueHandle &reader, UniqueHandle &writer,
                          SyncTableRef *table, SyncEntry *entry) {
  auto *ref = static_cast<SyncEntryRef *>(Qmalloc(sizeof(SyncEntryRef), 0));
  if (ref == nullptr) return nullptr;
  *ref = SyncEntryRef{SyncEntryRefMarker, mutex.release(), reader.release(),
                      writer.release(),   table,           entry};
  return ref;
}

}  // namespace

int CreateCrossProcessSync(CrossProcessSync *body, const wchar_t *name, SECURITY_ATTRIBUTES *attributes,
                           int32_t scope) {
  // Any other scope gives the table mutex an empty name, and so no exclusion between processes.
  if ((scope != 0 && scope != 1) || (attributes != nullptr && !AreReadableAttributes(attributes))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  SECURITY_ATTRIBUTES defaults{};
  if (attributes == nullptr) attributes = &defaults;
  body->table = OpenSyncTable(attributes, scope);
  if (body->table == nullptr) return 0;
  body->entry = CreateSyncEntryRef(body->table, attributes, name);
  if (body->entry != nullptr) return 1;
  PreservingLastError([body] { ReleaseSyncTable(body->table); });
  body->table = nullptr;
  return 0;
}

SyncEntryRef *CreateSyncEntryRef(SyncTableRef *table, SECURITY_ATTRIBUTES *attributes,
                                 const wchar_t *name) {
  if (IsValidSyncTableRef(table) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const CheckedName copy = CopyElementName(name);
  if (!copy.valid) return nullptr;
  if (!AcquireSyncMutex(table->mutex)) return nullptr;
  RunSyncHook(SyncHooksForTest.table_guard_held);
  SyncEntryRef *ref = CreateSyncEntry(copy.text, table, attributes);
  ReleaseSyncMutex(table->mutex);
  return ref;
}

SyncEntryRef *CreateSyncEntry(const wchar_t *name, SyncTableRef *table,
                              SECURITY_ATTRIBUTES *attributes) {
  uint32_t position = 0;
  if (FindSyncEntry(table, name, &position) == kSyncFound) {
    SyncEntryRef *ref = OpenSyncEntry(table, position);
    if (ref != nullptr) SetLastError(ERROR_ALREADY_EXISTS);
    return ref;
  }
  SyncTableHeader *header = TableHeader(table);
  if (header->count >= table->capacity) {
    SetLastError(ERROR_OUT_OF_STRUCTURES);  // the table is full
    return nullptr;
  }

  // All four made before any is looked at.
  const int32_t scope = header->scope;
  FirstError failure;
  UniqueHandle mutex(TCreateMutex(attributes, FALSE, name, scope));
  failure.Note(mutex.valid());
  UniqueHandle reader(TCreateSemaphore(attributes, 0, kSyncSemaphoreMaximum,
                                       ElementObjectName(name, kReaderSemaphoreSuffix).text, scope));
  failure.Note(reader.valid());
  UniqueHandle writer(TCreateSemaphore(attributes, 0, kSyncSemaphoreMaximum,
                                       ElementObjectName(name, kWriterSemaphoreSuffix).text, scope));
  failure.Note(writer.valid());
  SyncEntry *slot = ClaimSyncEntry(table);
  failure.NoteAs(slot != nullptr, ERROR_INVALID_DATA);  // count says there is room, the runs disagree

  SyncEntryRef *ref = nullptr;
  if (mutex && reader && writer && slot != nullptr) {
    ref = NewEntryRef(mutex, reader, writer, table, slot);
    failure.NoteAs(ref != nullptr, ERROR_NOT_ENOUGH_MEMORY);
  }
  if (ref == nullptr) {
    if (slot != nullptr) FreeSyncEntry(table, slot);
    SetLastError(failure.error());
    return nullptr;  // the owners close what was made
  }

  memset(slot->name, 0, sizeof slot->name);
  wmemcpy(slot->name, name, wcslen(name));
  slot->references = 1;
  slot->reserved = 0;
  // A new name starts free, whatever holds the slot's last users left behind.
  slot->waitingReaders = 0;
  slot->waitingWriters = 0;
  slot->state = 0;
  slot->owner = 0;
  slot->marker = SyncEntryMarker;
  InsertSyncIndex(table, position, slot);
  SetLastError(ERROR_SUCCESS);
  return ref;
}

SyncEntryRef *OpenSyncEntry(SyncTableRef *table, uint32_t position) {
  SyncEntry *entry = EntryAtIndex(table, position);
  const CheckedName stored =
      entry != nullptr && entry->marker == SyncEntryMarker ? CopyStoredName(entry) : CheckedName{};
  if (!stored.valid) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // The objects are opened under the name as first stored, in the scope of the table.
  const int32_t scope = TableHeader(table)->scope;
  UniqueHandle mutex(TOpenMutex(kElementMutexAccess, FALSE, stored.text, scope));
  if (!mutex) return nullptr;
  UniqueHandle reader(TOpenSemaphore(kElementSemaphoreAccess, FALSE,
                                     ElementObjectName(stored.text, kReaderSemaphoreSuffix).text,
                                     scope));
  if (!reader) return nullptr;
  UniqueHandle writer(TOpenSemaphore(kElementSemaphoreAccess, FALSE,
                                     ElementObjectName(stored.text, kWriterSemaphoreSuffix).text,
                                     scope));
  if (!writer) return nullptr;
  SyncEntryRef *ref = NewEntryRef(mutex, reader, writer, table, entry);
  if (ref == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ++entry->references;
  return ref;
}

int DestroySyncEntryRef(SyncTableRef *table, SyncEntryRef *ref) {
  if (table == nullptr || table->marker != SyncTableRefMarker || ref == nullptr ||
      ref->marker != SyncEntryRefMarker || ref->table != table) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (IsValidSyncTableRef(table) == 0 || IsValidSyncEntryRef(ref) == 0) {
    // Another process overwrote the table's or the entry's marker: the entry cannot be trusted any
    // more, but this process's handles are still its own to close.
    ref->marker = 0;
    for (HANDLE handle : {ref->reader_semaphore, ref->writer_semaphore, ref->mutex}) {
      if (handle != nullptr) QCloseHandle(handle);
    }
    Qfree(ref);
    return 1;
  }
  if (!AcquireSyncMutex(table->mutex)) return 0;
  RunSyncHook(SyncHooksForTest.table_guard_held);
  if (!AcquireSyncMutex(ref->mutex)) {
    ReleaseSyncMutex(table->mutex);
    return 0;
  }
  ref->marker = 0;
  QCloseHandle(ref->reader_semaphore);
  QCloseHandle(ref->writer_semaphore);
  SyncEntry *entry = ref->entry;
  if (entry->references > 0) --entry->references;  // never wrap a count another process dropped
  if (entry->references == 0) {
    const CheckedName stored = CopyStoredName(entry);
    uint32_t position = 0;
    if (stored.valid && FindSyncEntry(table, stored.text, &position) == kSyncFound &&
        EntryAtIndex(table, position) == entry) {
      RemoveSyncIndex(table, position);
    }
    FreeSyncEntry(table, entry);
  }
  QReleaseMutex(ref->mutex);
  QCloseHandle(ref->mutex);
  Qfree(ref);
  ReleaseSyncMutex(table->mutex);
  return 1;
}

}  // namespace qel
