// The shared sync table: the process's reference to it behind SyncTableGate, its creation and
// initialisation, the sorted index and the free runs of the entry area.
//
// The mapping is writable by every process that opens it, so nothing read from it is trusted as an
// address: offsets are checked against the capacity taken when the table was opened, counts are
// bounded by it, and a table whose header does not describe a table that fits the view is refused.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "frame/memory_probe.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_locks.h"
#include "qel_memory.h"
#include "qel_syswrap.h"
#include "sync/sync_internal.h"

namespace qel {

volatile int32_t SyncTableGate = 0;
SyncTableRef *CurrentSyncTable = nullptr;
SyncTestHooks SyncHooksForTest;

namespace {

constexpr uint32_t kPageBytes = 4096;

// Takes the gate (sets it to 1) and returns the value it had. The holder may be waiting for the
// table mutex of another process, so the spinning thread pauses, and now and then gives up its
// time slice, instead of starving the holder of a processor.
int32_t TakeSyncTableGate() {
  int32_t old = QInterlockedExchange(&SyncTableGate, 1);
  if (old != 1) return old;
  RunSyncHook(SyncHooksForTest.gate_busy);
  for (uint32_t turn = 1;; ++turn) {
    YieldProcessor();
    if (turn % 64 == 0) Sleep(0);
    old = QInterlockedExchange(&SyncTableGate, 1);
    if (old != 1) return old;
  }
}

void SetSyncTableGate(int32_t value) { QInterlockedExchange(&SyncTableGate, value); }

uint32_t *IndexSlots(const SyncTableRef *table) {
  return reinterpret_cast<uint32_t *>(table->view + kSyncHeaderBytes);
}

// Entries in use as the header says, never more than the index can hold.
uint32_t EntryCount(const SyncTableRef *table) {
  const uint32_t count = TableHeader(table)->count;
  return count < table->capacity ? count : table->capacity;
}

// _wcsicmp with an entry's name, never reading past the entry's name field: the caller's name has at
// most 39 units, so the comparison ends within the field. A slot that is not an entry compares as
// an empty name.
int CompareWithEntry(const wchar_t *name, const SyncEntry *entry) {
  if (entry == nullptr) return _wcsicmp(name, L"");
  return _wcsnicmp(name, entry->name, kSyncNameUnits);
}

SyncFreeRun *AsFreeRun(SyncEntry *slot) { return reinterpret_cast<SyncFreeRun *>(slot); }

// Writes the header and the one run of a fresh table of size bytes.
void InitializeSyncTable(uint8_t *view, uint32_t size, int32_t scope) {
  auto *header = reinterpret_cast<SyncTableHeader *>(view);
  const uint32_t capacity = SyncTableCapacity(size);
  header->scope = scope;
  header->reserved = 0;
  header->capacity = capacity;
  header->marker = SyncTableMarker;
  header->count = 0;
  header->index_offset = kSyncHeaderBytes;
  header->free_run = capacity == 0 ? 0 : SyncEntryAreaOffset(capacity);
  if (capacity == 0) return;
  auto *run = reinterpret_cast<SyncFreeRun *>(view + SyncEntryAreaOffset(capacity));
  run->marker = SyncFreeRunMarker;
  run->reserved = 0;
  run->next = 0;
  run->length = capacity;
}

// The capacity of a marked table when its header describes a table that the view covers, else 0
// with ERROR_INVALID_DATA (a table of capacity 0 is refused with it: it could hold nothing).
uint32_t CheckedCapacity(const uint8_t *view) {
  const auto *header = reinterpret_cast<const SyncTableHeader *>(view);
  const uint32_t capacity = header->capacity;
  const bool fits = header->marker == SyncTableMarker && capacity > 0 &&
                    capacity <= SyncTableCapacity(UINT32_MAX) &&
                    IsWritableMemory(view, SyncEntryAreaOffset(capacity) + capacity * kSyncEntryBytes);
  if (header->index_offset != kSyncHeaderBytes || (header->scope != 0 && header->scope != 1) || !fits) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  return capacity;
}

}  // namespace

// ---- references

int IsValidSyncTableRef(const SyncTableRef *table) {
  return table != nullptr && table->marker == SyncTableRefMarker && table->mutex != nullptr &&
                 table->mapping != nullptr && table->view != nullptr &&
                 TableHeader(table)->marker == SyncTableMarker
             ? 1
             : 0;
}

int IsValidSyncEntryRef(const SyncEntryRef *ref) {
  return ref != nullptr && ref->marker == SyncEntryRefMarker && ref->mutex != nullptr &&
                 ref->reader_semaphore != nullptr && ref->writer_semaphore != nullptr &&
                 ref->entry != nullptr && ref->entry->marker == SyncEntryMarker
             ? 1
             : 0;
}

SyncEntry *EntryAtOffset(const SyncTableRef *table, uint32_t offset) {
  const uint32_t area = SyncEntryAreaOffset(table->capacity);
  if (offset < area || (offset - area) % kSyncEntryBytes != 0 ||
      (offset - area) / kSyncEntryBytes >= table->capacity) {
    return nullptr;
  }
  return reinterpret_cast<SyncEntry *>(table->view + offset);
}

SyncEntry *EntryAtIndex(const SyncTableRef *table, uint32_t position) {
  return position < EntryCount(table) ? EntryAtOffset(table, IndexSlots(table)[position]) : nullptr;
}

uint32_t EntryOffset(const SyncTableRef *table, const SyncEntry *entry) {
  return static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(entry) - table->view);
}

// ---- mutexes

bool AcquireSyncMutex(HANDLE mutex) {
  const DWORD result = QWaitForSingleObject(mutex, INFINITE);
  if (result == WAIT_OBJECT_0) return true;
  if (result == WAIT_ABANDONED) {
    // Owned although the operation fails: give it back, so the next waiter gets it signalled.
    QReleaseMutex(mutex);
    SetLastError(ERROR_ABANDONED_WAIT_0);
  } else if (result != WAIT_FAILED) {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return false;
}

void ReleaseSyncMutex(HANDLE mutex) {
  PreservingLastError([mutex] { QReleaseMutex(mutex); });
}

// ---- the process's table

SyncTableRef *OpenSyncTable(SECURITY_ATTRIBUTES *attributes, int32_t scope) {
  const int32_t old = TakeSyncTableGate();
  if (old >= 2) {
    SyncTableRef *table = CurrentSyncTable;
    SetSyncTableGate(old + 1);
    return table;
  }
  // No table (also when the last user closed it, or a creation failed, while this thread waited for
  // the gate): this thread creates it. Other threads wait at the gate meanwhile.
  SyncTableRef *table = CreateSyncTable(attributes, kSyncTableName, scope, kSyncTableBytes);
  CurrentSyncTable = table;
  SetSyncTableGate(table != nullptr ? 2 : 0);
  return table;
}

void ReleaseSyncTable(SyncTableRef *table) {
  if (table == nullptr) return;
  const int32_t old = TakeSyncTableGate();
  if (old < 2) {
    SetSyncTableGate(old);  // no reference to give back
    return;
  }
  int32_t next = old - 1;
  if (table == CurrentSyncTable && next == 1) {
    PreservingLastError([table] { CloseSyncTable(table); });
    CurrentSyncTable = nullptr;
    next = 0;
  }
  SetSyncTableGate(next);
}

SyncMappingName BuildMappingName(const wchar_t *name, int32_t scope) {
  if (name == nullptr || name[0] == L'\0') return SyncMappingName{};
  return JoinedName<kMappingNameUnits>(scope == 1 ? L"Global\\" : L"", name);
}

SyncTableRef *CreateSyncTable(SECURITY_ATTRIBUTES *attributes, const wchar_t *table_name, int32_t scope,
                              uint32_t size) {
  if (table_name == nullptr || table_name[0] == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (size > UINT32_MAX - (kPageBytes - 1)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  size = size == 0 ? kPageBytes : (size + kPageBytes - 1) / kPageBytes * kPageBytes;

  UniqueHandle mutex(TCreateMutex(attributes, FALSE, table_name, scope));
  if (!mutex) return nullptr;
  // The table name and "rscMM", then the mapping's own decoration.
  const SyncMappingName mapping_name =
      BuildMappingName(JoinedName<kMappingNameUnits>(table_name, kSyncMappingSuffix).text, scope);
  if (mapping_name.text[0] == L'\0') {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  UniqueHandle mapping(
      TCreateFileMapping(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, size, mapping_name.text));
  if (!mapping) return nullptr;
  UniqueView view(QMapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!view) return nullptr;

  if (!AcquireSyncMutex(mutex.get())) return nullptr;
  auto *bytes = view.as<uint8_t>();
  if (reinterpret_cast<const SyncTableHeader *>(bytes)->marker != SyncTableMarker &&
      IsWritableMemory(bytes, size)) {
    InitializeSyncTable(bytes, size, scope);
  }
  const uint32_t capacity = CheckedCapacity(bytes);
  ReleaseSyncMutex(mutex.get());
  if (capacity == 0) return nullptr;

  auto *table = static_cast<SyncTableRef *>(Qmalloc(sizeof(SyncTableRef), 0));
  if (table == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  *table = SyncTableRef{SyncTableRefMarker, mutex.release(), mapping.release(),
                        static_cast<uint8_t *>(view.release()), capacity};
  return table;
}

void CloseSyncTable(SyncTableRef *table) {
  // Only the record's own words decide: a view whose header another process overwrote is still
  // this process's to unmap.
  if (table == nullptr || table->marker != SyncTableRefMarker) return;
  table->marker = 0;
  QCloseHandle(table->mutex);
  QUnmapViewOfFile(table->view);
  QCloseHandle(table->mapping);
  Qfree(table);
}

// ---- index

int FindSyncEntry(const SyncTableRef *table, const wchar_t *name, uint32_t *position) {
  const uint32_t count = EntryCount(table);
  auto result = [position](int found, uint32_t at) {
    *position = at;
    return found;
  };
  auto compare = [&](uint32_t slot) { return CompareWithEntry(name, EntryAtIndex(table, slot)); };
  if (count == 0) return result(kSyncNotFound, 0);
  int c = compare(0);
  if (c == 0) return result(kSyncFound, 0);
  if (c < 0) return result(kSyncNotFound, 0);
  if (count == 1) return result(kSyncNotFound, 1);
  c = compare(count - 1);
  if (c == 0) return result(kSyncFound, count - 1);
  if (c > 0) return result(kSyncNotFound, count);
  if (count == 2) return result(kSyncNotFound, 1);
  uint32_t lo = 0;
  uint32_t hi = count - 1;
  do {
    const uint32_t mid = (lo + hi) / 2;
    c = compare(mid);
    if (c == 0) return result(kSyncFound, mid);
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  } while (lo < hi);
  return result(compare(lo) == 0 ? kSyncFound : kSyncNotFound, lo);
}

void InsertSyncIndex(SyncTableRef *table, uint32_t position, const SyncEntry *slot) {
  SyncTableHeader *header = TableHeader(table);
  const uint32_t count = EntryCount(table);
  if (count >= table->capacity || position > count) return;
  uint32_t *index = IndexSlots(table);
  memmove(index + position + 1, index + position, (count - position) * kSyncIndexSlotBytes);
  index[position] = EntryOffset(table, slot);
  header->count = count + 1;
}

void RemoveSyncIndex(SyncTableRef *table, uint32_t position) {
  SyncTableHeader *header = TableHeader(table);
  const uint32_t count = EntryCount(table);
  if (position >= count) return;
  uint32_t *index = IndexSlots(table);
  memmove(index + position, index + position + 1, (count - 1 - position) * kSyncIndexSlotBytes);
  header->count = count - 1;
}

// ---- free runs

SyncEntry *ClaimSyncEntry(SyncTableRef *table) {
  SyncTableHeader *header = TableHeader(table);
  if (header->free_run == 0) return nullptr;
  SyncEntry *head = EntryAtOffset(table, header->free_run);
  if (head == nullptr) return nullptr;
  SyncFreeRun *run = AsFreeRun(head);
  const uint32_t length = run->length;
  const uint32_t slots_from_head =
      table->capacity - (header->free_run - SyncEntryAreaOffset(table->capacity)) / kSyncEntryBytes;
  if (run->marker != SyncFreeRunMarker || length == 0 || length > slots_from_head) return nullptr;
  if (length == 1) {
    header->free_run = run->next;
    return head;
  }
  run->length = length - 1;
  return head + (length - 1);  // slots are handed out from the end of a run
}

void FreeSyncEntry(SyncTableRef *table, SyncEntry *slot) {
  SyncFreeRun *run = AsFreeRun(slot);
  run->marker = 0;
  run->reserved = 0;
  run->next = 0;
  run->length = 1;
  const uint32_t offset = EntryOffset(table, slot);
  SyncEntry *before = EntryAtOffset(table, offset - kSyncEntryBytes);
  if (offset > SyncEntryAreaOffset(table->capacity) && before != nullptr &&
      before->marker == SyncFreeRunMarker) {
    ++AsFreeRun(before)->length;
    return;
  }
  SyncTableHeader *header = TableHeader(table);
  run->marker = SyncFreeRunMarker;
  run->next = header->free_run;
  header->free_run = offset;
}

}  // namespace qel
