// Sync elements internals: the element record and its local body, the shared table's layout (a
// contract with processes built from other code, kept byte for byte), the process-local references
// to the table and its entries, and the routines the element, table and cross-process files share.
//
// Lock order: SyncTableGate, then a table mutex, then an element mutex. Creation holds only the
// table mutex; destruction takes the table mutex and then the element mutex; the lock operations
// take only the element mutex (or, for a local element, its critical section). No path takes them
// in another order, and every blocking wait on a semaphore happens with no guard held.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "qel_locks.h"
#include "qel_sync.h"

namespace qel {

// ---- the element

constexpr uint32_t SyncKindLocal = 0;
constexpr uint32_t SyncKindCrossProcess = 1;

// Both semaphores of an element, local or named: initial count 0, this maximum.
constexpr int32_t kSyncSemaphoreMaximum = 0x7FFF;

// WaitForWakeup's wait kinds.
constexpr int kWaitReader = 1;
constexpr int kWaitWriter = 2;

// Body of a local element. The lock words (owner, waitingReaders, waitingWriters, state) are read
// and written only inside the guard.
struct LocalSync {
  QelLockHandle lock;  // the guard, from QInitializeCriticalSection
  HANDLE reader_semaphore;
  HANDLE writer_semaphore;
  uint32_t owner;           // thread id of the exclusive holder, 0 for none
  uint32_t waitingReaders;  // readers sleeping on the reader semaphore, not yet admitted
  uint32_t waitingWriters;  // writer registrations not yet answered by a writer-semaphore release
  int32_t state;            // 0 free, n > 0 shared holds, -n exclusive holds; -1 with owner 0: hand-off
};
static_assert(sizeof(LocalSync) == 28);
static_assert(offsetof(LocalSync, owner) == 12 && offsetof(LocalSync, state) == 24);

struct SyncEntryRef;
struct SyncTableRef;

// Body of a cross-process element.
struct CrossProcessSync {
  SyncEntryRef *entry;
  SyncTableRef *table;
};

// The record behind a caller's handle, from Qcalloc; nothing but the handle points to it.
struct SyncElement {
  uint32_t kind;  // SyncKindLocal or SyncKindCrossProcess
  union {
    LocalSync local;
    CrossProcessSync cross;
  } body;
};
static_assert(offsetof(SyncElement, body) == 4 && sizeof(SyncElement) == 32);

// ---- live elements
//
// Handles are checked against an index of the elements this process created and has not destroyed
// yet, without reading the caller's pointer: NULL, freed, foreign, unmapped and garbage pointers are
// all refused by two loads and a bit test. One bit per 8-byte granule (the heap's alignment), in
// pages of bits, one page per 256 KiB of address space that ever held an element; the pages are
// never freed, so a reader never meets a page that goes away.

static_assert(sizeof(void *) == 4, "the live-element index covers a 32-bit address space");
constexpr unsigned kLiveGranuleShift = 3;
constexpr unsigned kLiveBlockShift = 18;
constexpr size_t kLiveBlockCount = size_t{1} << (32 - kLiveBlockShift);
constexpr size_t kLiveWordsPerBlock = (size_t{1} << (kLiveBlockShift - kLiveGranuleShift)) / 32;

struct LiveSyncBits {
  std::atomic<uint32_t> words[kLiveWordsPerBlock];
};
static_assert(sizeof(LiveSyncBits) == 4096);
extern std::atomic<LiveSyncBits *> LiveSyncBlocks[kLiveBlockCount];

inline bool IsLiveSyncElement(const void *element) {
  const auto address = reinterpret_cast<uintptr_t>(element);
  if (address == 0 || (address & ((uintptr_t{1} << kLiveGranuleShift) - 1)) != 0) return false;
  const LiveSyncBits *bits = LiveSyncBlocks[address >> kLiveBlockShift].load(std::memory_order_acquire);
  if (bits == nullptr) return false;
  const uint32_t granule =
      (address >> kLiveGranuleShift) & ((uint32_t{1} << (kLiveBlockShift - kLiveGranuleShift)) - 1);
  return ((bits->words[granule / 32].load(std::memory_order_acquire) >> (granule % 32)) & 1) != 0;
}
// Makes room in the index for an element at this address; false (ERROR_NOT_ENOUGH_MEMORY) when the
// page of bits cannot be allocated. Called before the element is set up, so marking cannot fail.
bool PrepareLiveSyncIndex(const void *element);
void MarkSyncElementLive(const void *element);
// Clears the element's bit; true when it was set. Of two threads destroying one element at once,
// exactly one sees true.
bool UnmarkSyncElementLive(const void *element);

// The live element behind a handle with a sound body (kind 0 or 1, guard and semaphores or both
// references present), or NULL with ERROR_INVALID_HANDLE.
SyncElement *LiveSyncElement(void *handle);

// ---- local variant

// Sets up a zeroed body: guard and both semaphores. 0 (with the last error saying why) when one of
// them cannot be made; DestroyLocalSync then takes down what was made.
int CreateLocalSync(LocalSync *local);
void DestroyLocalSync(LocalSync *local);
// Guard held: leaves it, sleeps on the semaphore of the wait kind, takes the guard again. 0 when the
// semaphore wait was abandoned or failed (the callers do not act on it), 0 at once for another kind.
int WaitForWakeup(LocalSync &local, int wait_kind);

// Both variants' sleep: picks the semaphore of the wait kind (none for another kind: 0 at once),
// waits on it without time limit, and runs the woken hook. 0 when the wait was abandoned or failed.
int SleepOnSemaphore(HANDLE reader_semaphore, HANDLE writer_semaphore, int wait_kind);
inline bool IsFailedWait(DWORD result) { return result == WAIT_ABANDONED || result == WAIT_FAILED; }

int LocalAcquireShared(LocalSync &local);
int LocalAcquireExclusive(LocalSync &local);
int LocalRelease(LocalSync &local);
int LocalExclusiveToShared(LocalSync &local);
int LocalSharedToExclusive(LocalSync &local);

// ---- the shared table
//
// Content of the mapping "rmlocks" + "rscMM": offsets, never addresses, little-endian. The table
// mutex guards the header, the index, the free runs, the entries' names and reference counts; the
// lock words of an entry are guarded by its element mutex only.

constexpr uint16_t SyncTableMarker = QEL_SYNC_TABLE_MARKER;
constexpr uint16_t SyncEntryMarker = QEL_SYNC_ENTRY_MARKER;
constexpr uint16_t SyncFreeRunMarker = QEL_SYNC_FREE_RUN_MARKER;
constexpr uint16_t SyncTableRefMarker = 0x4444;
constexpr uint16_t SyncEntryRefMarker = 0x7777;

inline constexpr wchar_t kSyncTableName[] = QEL_SYNC_TABLE_NAME;
inline constexpr wchar_t kSyncMappingSuffix[] = QEL_SYNC_MAPPING_SUFFIX;
inline constexpr wchar_t kReaderSemaphoreSuffix[] = QEL_SYNC_READER_SUFFIX;
inline constexpr wchar_t kWriterSemaphoreSuffix[] = QEL_SYNC_WRITER_SUFFIX;
constexpr uint32_t kSyncTableBytes = QEL_SYNC_TABLE_BYTES;

constexpr uint32_t kSyncHeaderBytes = QEL_SYNC_HEADER_BYTES;
constexpr uint32_t kSyncIndexSlotBytes = QEL_SYNC_INDEX_SLOT_BYTES;
constexpr uint32_t kSyncEntryBytes = QEL_SYNC_ENTRY_BYTES;
constexpr uint32_t kSyncNameUnits = QEL_SYNC_NAME_UNITS;  // room for a name, terminator included
constexpr size_t kMaxSyncNameUnits = 39;  // a name's length without the terminator
constexpr DWORD kElementMutexAccess = 0x1F0001;
constexpr DWORD kElementSemaphoreAccess = 0x1F0003;
static_assert(kElementMutexAccess == MUTEX_ALL_ACCESS &&
              kElementSemaphoreAccess == SEMAPHORE_ALL_ACCESS);

// A table of size bytes holds this many names: one entry and one index slot each.
constexpr uint32_t SyncTableCapacity(uint32_t size) {
  return (size - kSyncHeaderBytes) / (kSyncEntryBytes + kSyncIndexSlotBytes);
}
constexpr uint32_t SyncEntryAreaOffset(uint32_t capacity) {
  return kSyncHeaderBytes + kSyncIndexSlotBytes * capacity;
}
static_assert(SyncTableCapacity(kSyncTableBytes) == 606);
static_assert(SyncEntryAreaOffset(606) == 2448);
static_assert(SyncEntryAreaOffset(606) + 605 * kSyncEntryBytes == 65368, "last slot of the table");
static_assert(SyncEntryAreaOffset(606) + 606 * kSyncEntryBytes <= kSyncTableBytes);

// The layouts are described for peers in qel_sync.h; these checks tie them to the offsets above.
using SyncTableHeader = QelSyncTableHeader;
static_assert(sizeof(SyncTableHeader) == kSyncHeaderBytes);
static_assert(offsetof(SyncTableHeader, marker) == 0 && offsetof(SyncTableHeader, reserved) == 2);
static_assert(offsetof(SyncTableHeader, count) == 4 && offsetof(SyncTableHeader, capacity) == 8);
static_assert(offsetof(SyncTableHeader, scope) == 12 && offsetof(SyncTableHeader, free_run) == 16);
static_assert(offsetof(SyncTableHeader, index_offset) == 20);

// One slot in use. The lock words keep the meanings of LocalSync's, in another order.
using SyncEntry = QelSyncEntry;
static_assert(sizeof(wchar_t) == 2);
static_assert(sizeof(SyncEntry) == kSyncEntryBytes);
static_assert(offsetof(SyncEntry, marker) == 0 && offsetof(SyncEntry, reserved) == 2);
static_assert(offsetof(SyncEntry, references) == 4 && offsetof(SyncEntry, name) == 8);
static_assert(offsetof(SyncEntry, waitingReaders) == 88 && offsetof(SyncEntry, waitingWriters) == 92);
static_assert(offsetof(SyncEntry, state) == 96 && offsetof(SyncEntry, owner) == 100);

// Written into the first slot of a run of consecutive free slots; the run's other slots carry marker 0.
using SyncFreeRun = QelSyncFreeRun;
static_assert(sizeof(SyncFreeRun) == 12);
static_assert(offsetof(SyncFreeRun, next) == 4 && offsetof(SyncFreeRun, length) == 8);

// This process's mapping of a table, from Qmalloc.
struct SyncTableRef {
  uint16_t marker;  // SyncTableRefMarker
  HANDLE mutex;
  HANDLE mapping;
  uint8_t *view;
  // The header's capacity as checked against the view when the table was opened: every offset read
  // from the table is bounded by it, whatever another process writes into the header later.
  uint32_t capacity;
};

// One opened element, from Qmalloc; one per handle.
struct SyncEntryRef {
  uint16_t marker;  // SyncEntryRefMarker
  HANDLE mutex;     // the element mutex, guard of the entry's lock words
  HANDLE reader_semaphore;
  HANDLE writer_semaphore;
  SyncTableRef *table;
  SyncEntry *entry;  // in this process's view of the table
};

// Process-wide: 0 no table, 1 busy (a thread is opening or releasing), n >= 2 open with n - 1 users.
extern volatile int32_t SyncTableGate;
extern SyncTableRef *CurrentSyncTable;

int IsValidSyncTableRef(const SyncTableRef *table);
int IsValidSyncEntryRef(const SyncEntryRef *ref);

inline SyncTableHeader *TableHeader(const SyncTableRef *table) {
  return reinterpret_cast<SyncTableHeader *>(table->view);
}
// The slot at an offset from the start of the mapping, or NULL when the offset is not that of a slot
// of the entry area.
SyncEntry *EntryAtOffset(const SyncTableRef *table, uint32_t offset);
uint32_t EntryOffset(const SyncTableRef *table, const SyncEntry *entry);
// The slot that index slot position names, or NULL when the position is not in use or the offset
// there is not that of a slot.
SyncEntry *EntryAtIndex(const SyncTableRef *table, uint32_t position);

// Fills the element's body: opens the table (one reference) and creates or opens the entry. Gives
// the reference back and clears the body's table when the entry cannot be made. Refuses a scope
// other than 0 or 1 (ERROR_INVALID_PARAMETER) and unreadable security attributes.
int CreateCrossProcessSync(CrossProcessSync *body, const wchar_t *name, SECURITY_ATTRIBUTES *attributes,
                           int32_t scope);
// The process's table ("rmlocks", 65536 bytes), created or opened by its first user; one reference.
SyncTableRef *OpenSyncTable(SECURITY_ATTRIBUTES *attributes, int32_t scope);
// Gives back one reference of OpenSyncTable; the last closes the table.
void ReleaseSyncTable(SyncTableRef *table);
// Creates or opens the table mutex table_name and the mapping table_name + "rscMM" of size bytes
// (rounded up to pages) and initialises an unmarked table. Tests use it for tables of their own.
SyncTableRef *CreateSyncTable(SECURITY_ATTRIBUTES *attributes, const wchar_t *table_name, int32_t scope,
                              uint32_t size);
void CloseSyncTable(SyncTableRef *table);

// A name in a zero-filled buffer of Units wide characters.
template <size_t Units>
struct FixedName {
  static constexpr size_t kUnits = Units;
  wchar_t text[Units];
};
// first followed by second; empty when the two do not fit with a terminator.
template <size_t Units>
FixedName<Units> JoinedName(const wchar_t *first, const wchar_t *second) {
  FixedName<Units> joined{};
  size_t length = 0;
  for (const wchar_t *part : {first, second}) {
    for (; *part != L'\0'; ++part, ++length) {
      if (length + 1 >= Units) return FixedName<Units>{};
      joined.text[length] = *part;
    }
  }
  return joined;
}

constexpr size_t kMappingNameUnits = 260;
using SyncMappingName = FixedName<kMappingNameUnits>;
// An element's semaphore name: its name (at most 39 units) and "xxR" or "xxW".
using SyncObjectName = FixedName<kMaxSyncNameUnits + 4>;
inline SyncObjectName ElementObjectName(const wchar_t *name, const wchar_t *suffix) {
  return JoinedName<SyncObjectName::kUnits>(name, suffix);
}
// "Global\" + name for scope 1, the name as it is for any other scope (the mapping wrapper adds no
// prefix); empty for a NULL or empty name or one that does not fit.
SyncMappingName BuildMappingName(const wchar_t *name, int32_t scope);

// Table mutex taken here: the entry of the name created or opened, or NULL. Names of 1 to 39 units.
SyncEntryRef *CreateSyncEntryRef(SyncTableRef *table, SECURITY_ATTRIBUTES *attributes,
                                 const wchar_t *name);
// Table mutex held. Opens the entry of an indexed name (last error 183) or claims and indexes a new
// one (last error 0).
SyncEntryRef *CreateSyncEntry(const wchar_t *name, SyncTableRef *table, SECURITY_ATTRIBUTES *attributes);
// Table mutex held: opens the kernel objects of the entry in index slot position.
SyncEntryRef *OpenSyncEntry(SyncTableRef *table, uint32_t position);
// Takes the table mutex and the element mutex, closes the reference and, with the last reference of
// all processes, takes the entry out of the index and frees its slot. 1 when the reference is gone
// (also when its entry or table had lost its marker: then only this process's handles are closed);
// 0 when a mutex wait failed or the references are not this library's, and nothing changed.
int DestroySyncEntryRef(SyncTableRef *table, SyncEntryRef *ref);

constexpr int kSyncNotFound = 1;
constexpr int kSyncFound = 2;
// Binary search of the index with _wcsicmp: kSyncFound with the position of the name, or
// kSyncNotFound with the position where it would be inserted.
int FindSyncEntry(const SyncTableRef *table, const wchar_t *name, uint32_t *position);
void InsertSyncIndex(SyncTableRef *table, uint32_t position, const SyncEntry *slot);
void RemoveSyncIndex(SyncTableRef *table, uint32_t position);
// A free slot, taken from the end of the first run, or NULL.
SyncEntry *ClaimSyncEntry(SyncTableRef *table);
// Gives a slot back: it joins a single-slot run directly before it, or heads a new run.
void FreeSyncEntry(SyncTableRef *table, SyncEntry *slot);

// Waits for a table or element mutex without time limit. True when the caller now holds it. An
// abandoned wait gives the mutex straight back (last error ERROR_ABANDONED_WAIT_0), so one holder
// that died does not wedge every other process; the next wait succeeds.
bool AcquireSyncMutex(HANDLE mutex);
// Releases a mutex the caller holds, keeping the last-error value.
void ReleaseSyncMutex(HANDLE mutex);

// ---- cross-process variant

// Element mutex held: releases it, sleeps on the semaphore of the wait kind, takes the mutex again.
// 0 when either wait was abandoned or failed (the operations do not act on it).
int WaitForWakeup(SyncEntryRef &ref, int wait_kind);

int CrossAcquireShared(SyncTableRef *table, SyncEntryRef *ref);
int CrossAcquireExclusive(SyncTableRef *table, SyncEntryRef *ref);
int CrossRelease(SyncTableRef *table, SyncEntryRef *ref);
int CrossExclusiveToShared(SyncTableRef *table, SyncEntryRef *ref);
int CrossSharedToExclusive(SyncTableRef *table, SyncEntryRef *ref);

// ---- seams for tests
//
// Called, when set, at fixed points off the uncontended local path, so a test can park a thread or a
// process exactly there. All null outside tests.
struct SyncTestHooks {
  // A semaphore wait of WaitForWakeup returned; the guard is not taken again yet.
  std::atomic<void (*)(int wait_kind)> woken{nullptr};
  // A cross-process operation has just taken its element mutex.
  std::atomic<void (*)()> element_guard_held{nullptr};
  // CreateSyncEntryRef or DestroySyncEntryRef has just taken the table mutex.
  std::atomic<void (*)()> table_guard_held{nullptr};
  // OpenSyncTable or ReleaseSyncTable found the gate busy and is about to wait for it.
  std::atomic<void (*)()> gate_busy{nullptr};
  // Replaces QInitializeCriticalSection in CreateLocalSync (a failed allocation cannot be brought
  // about from outside).
  std::atomic<void (*)(QelLockHandle *slot)> initialize_lock{nullptr};
};
extern SyncTestHooks SyncHooksForTest;

template <typename... Args>
inline void RunSyncHook(const std::atomic<void (*)(Args...)> &hook, Args... args) {
  if (auto *function = hook.load(std::memory_order_acquire)) function(args...);
}

}  // namespace qel
