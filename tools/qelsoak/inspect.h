// Raw inspection of the shared sync table, as a peer process that knows its published layout.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "layouts.h"

namespace qelsoak {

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
// not for verdicts). *offset caches where the entry was found; false when no entry has that name.
bool ReadEntryWords(const uint8_t *view, const std::wstring &name, uint32_t *offset, EntryView *words);

}  // namespace qelsoak
