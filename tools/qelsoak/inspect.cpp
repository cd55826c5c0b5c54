// Raw inspection of the shared sync table.
#include "inspect.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace qelsoak {

namespace {

// Reads the shared sync table in two ways. InspectSyncTable holds the table mutex and gathers
// structural faults: it walks the sorted index, then the free runs, and both walks mark the same
// per-slot counters, so an overlap or a lost slot shows up. ReadEntryWords takes no mutex and
// returns words that may change while they are read. Both follow an offset only if it is the start
// of one of the 606 slots, the first at 2448.
bool IsSlotOffset(uint32_t offset) {
  return offset >= kEntryArea && (offset - kEntryArea) % QEL_SYNC_ENTRY_BYTES == 0 &&
         (offset - kEntryArea) / QEL_SYNC_ENTRY_BYTES < kTableCapacity;
}
// Needs an offset that IsSlotOffset has accepted; below kEntryArea the unsigned subtraction would
// wrap.
uint32_t SlotOf(uint32_t offset) { return (offset - kEntryArea) / QEL_SYNC_ENTRY_BYTES; }

std::string Fault(const char *format, unsigned long a = 0, unsigned long b = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

TableSnapshot InspectSyncTable(const uint8_t *view, HANDLE table_mutex, DWORD wait_ms) {
  TableSnapshot snapshot;
  const DWORD waited = WaitForSingleObject(table_mutex, wait_ms);
  // An abandoned wait still gives ownership, so the inspection goes on and must release the mutex
  // like any other.
  if (waited == WAIT_ABANDONED) snapshot.mutex_abandoned = true;
  // A failed wait is reported as a timeout too. The mutex is not owned here, so this return must
  // not release it.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    snapshot.mutex_timed_out = true;
    snapshot.faults.push_back(Fault("the table mutex was not free within %lu ms", wait_ms));
    return snapshot;
  }
  const auto *header = reinterpret_cast<const QelSyncTableHeader *>(view);
  const auto *index = reinterpret_cast<const uint32_t *>(view + QEL_SYNC_HEADER_BYTES);
  if (header->marker != QEL_SYNC_TABLE_MARKER || header->capacity != kTableCapacity ||
      header->index_offset != QEL_SYNC_HEADER_BYTES) {
    snapshot.faults.push_back(
        Fault("table header: marker %04lX capacity %lu", header->marker, header->capacity));
    ReleaseMutex(table_mutex);
    return snapshot;
  }
  const uint32_t count = header->count;
  snapshot.count = count;
  // The count bounds the index walk; above 606 the loop would read slot contents as index offsets.
  if (count > kTableCapacity) {
    snapshot.faults.push_back(Fault("table count %lu above the capacity", count));
    ReleaseMutex(table_mutex);
    return snapshot;
  }
  std::vector<uint8_t> used(kTableCapacity, 0);
  const QelSyncEntry *previous = nullptr;
  for (uint32_t p = 0; p < count; ++p) {
    const uint32_t offset = index[p];
    if (!IsSlotOffset(offset)) {
      snapshot.faults.push_back(Fault("index slot %lu holds offset %lu, not a slot", p, offset));
      continue;
    }
    const auto *entry = reinterpret_cast<const QelSyncEntry *>(view + offset);
    // The slot is marked before its entry is checked, so a damaged entry still counts as used when
    // the free runs are walked.
    if (used[SlotOf(offset)]++ != 0) {
      snapshot.faults.push_back(Fault("index slot %lu names slot %lu a second time", p, SlotOf(offset)));
    }
    if (entry->marker != QEL_SYNC_ENTRY_MARKER) {
      snapshot.faults.push_back(Fault("index slot %lu: entry marker %04lX", p, entry->marker));
      continue;
    }
    // A result of QEL_SYNC_NAME_UNITS means there is no terminator; skipping such a name keeps
    // _wcsicmp within the entry.
    const size_t length = wcsnlen(entry->name, QEL_SYNC_NAME_UNITS);
    if (length == 0 || length == QEL_SYNC_NAME_UNITS) {
      snapshot.faults.push_back(Fault("index slot %lu: entry name of %lu units", p, length));
      continue;
    }
    // Equality is a fault as well, so names that differ only in case count as duplicates.
    if (previous != nullptr && _wcsicmp(previous->name, entry->name) >= 0) {
      snapshot.faults.push_back(Fault("index slots %lu and %lu out of order", p - 1, p));
    }
    if (entry->references == 0)
      snapshot.faults.push_back(Fault("index slot %lu: entry with no reference", p));
    previous = entry;
    snapshot.entries.push_back(TableEntry{offset, std::wstring(entry->name, length), entry->references,
                                          entry->waitingReaders, entry->waitingWriters, entry->state,
                                          entry->owner});
  }
  // Every slot not in the index belongs to exactly one free run.
  uint32_t free_slots = 0;
  uint32_t run = header->free_run;
  for (uint32_t steps = 0; run != 0; ++steps) {
    // The step limit ends a list that loops back on itself. Offset 0 ends a sound list, since no
    // slot starts there.
    if (steps > kTableCapacity || !IsSlotOffset(run)) {
      snapshot.faults.push_back(Fault("free run list broken at offset %lu", run));
      break;
    }
    const auto *head = reinterpret_cast<const QelSyncFreeRun *>(view + run);
    const uint32_t first = SlotOf(run);
    // A run at slot 600 may have length 6 but not 7, which would index past the counters.
    if (head->marker != QEL_SYNC_FREE_RUN_MARKER || head->length == 0 ||
        first + head->length > kTableCapacity) {
      snapshot.faults.push_back(Fault("free run at slot %lu: marker %04lX", first, head->marker));
      break;
    }
    for (uint32_t s = first; s < first + head->length; ++s) {
      if (used[s]++ != 0) snapshot.faults.push_back(Fault("slot %lu is free and in use (or in two runs)", s));
    }
    free_slots += head->length;
    run = head->next;
  }
  snapshot.free_slots = free_slots;
  // With 10 indexed and 590 free slots, 6 are reported lost. A free list walk cut short above also
  // leaves the sum short.
  if (free_slots + count != kTableCapacity) {
    snapshot.faults.push_back(
        Fault("%lu slots neither free nor indexed (claimed and lost)", kTableCapacity - free_slots - count));
  }
  ReleaseMutex(table_mutex);
  return snapshot;
}

bool ReadEntryWords(const uint8_t *view, const std::wstring &name, uint32_t *offset, QelSyncEntry *words) {
  auto matches = [&](uint32_t at) {
    if (!IsSlotOffset(at)) return false;
    const auto *entry = reinterpret_cast<const volatile QelSyncEntry *>(view + at);
    if (entry->marker != QEL_SYNC_ENTRY_MARKER) return false;
    // The terminator is compared too, so "ab" does not match an entry named "abc". Unlike the
    // order check, case matters.
    for (size_t i = 0; i <= name.size() && i < QEL_SYNC_NAME_UNITS; ++i) {
      const wchar_t expected = i < name.size() ? name[i] : L'\0';
      if (entry->name[i] != expected) return false;
    }
    return true;
  };
  // A cached slot may since have been freed or given to another name, so it is checked again
  // before use and searched for anew on a mismatch.
  if (*offset == 0 || !matches(*offset)) {
    *offset = 0;
    const auto *header = reinterpret_cast<const volatile QelSyncTableHeader *>(view);
    const auto *index = reinterpret_cast<const volatile uint32_t *>(view + QEL_SYNC_HEADER_BYTES);
    const uint32_t count = header->count < kTableCapacity ? header->count : kTableCapacity;
    for (uint32_t p = 0; p < count; ++p) {
      if (matches(index[p])) {
        *offset = index[p];
        break;
      }
    }
    if (*offset == 0) return false;
  }
  const auto *entry = reinterpret_cast<const volatile QelSyncEntry *>(view + *offset);
  words->waitingReaders = entry->waitingReaders;
  words->waitingWriters = entry->waitingWriters;
  words->state = entry->state;
  words->owner = entry->owner;
  return true;
}

}  // namespace qelsoak
