// Raw inspection of the shared sync table, as a peer process that knows its published layout
// (qel_sync.h). Unlike qelctl's reader, it checks the table's structure for the soak's verdicts
// under the table mutex alone: it never takes an element mutex, whose abandonment belongs to the
// workers' calls.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_sync.h"

namespace qelsoak {

// The table of a QEL_SYNC_TABLE_BYTES mapping: its capacity and the offset of its first slot.
constexpr uint32_t kTableCapacity =
    (QEL_SYNC_TABLE_BYTES - QEL_SYNC_HEADER_BYTES) / (QEL_SYNC_ENTRY_BYTES + QEL_SYNC_INDEX_SLOT_BYTES);
constexpr uint32_t kEntryArea = QEL_SYNC_HEADER_BYTES + QEL_SYNC_INDEX_SLOT_BYTES * kTableCapacity;
static_assert(kTableCapacity == 606 && kEntryArea == 2448);

struct TableEntry {
  uint32_t offset;
  std::wstring name;
  uint32_t references;
  uint32_t waiting_readers;
  uint32_t waiting_writers;
  int32_t state;
  uint32_t owner;
};

struct TableSnapshot {
  std::vector<TableEntry> entries;  // in index order
  std::vector<std::string> faults;  // what is wrong with the table's structure
  uint32_t count = 0;
  uint32_t free_slots = 0;
  bool mutex_abandoned = false;
  bool mutex_timed_out = false;
};

// Takes the table mutex (bounded), reads every entry and checks the structure: header, a sorted
// index of distinct, marked entries, and free runs that do not overlap them and together with
// them cover every slot exactly once.
TableSnapshot InspectSyncTable(const uint8_t *view, HANDLE table_mutex, DWORD wait_ms);

// The lock words of the entry named name, read without the table mutex (a snapshot for decisions,
// not for verdicts): only words->waitingReaders, waitingWriters, state and owner are filled in.
// *offset caches where the entry was found; false when no entry has that name.
bool ReadEntryWords(const uint8_t *view, const std::wstring &name, uint32_t *offset, QelSyncEntry *words);

}  // namespace qelsoak
