// Raw inspection of named sections and of the shared sync table.
#include "inspect.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace qelsoak {

MappedSection OpenSection(const char *name, DWORD access) {
  MappedSection mapped;
  mapped.section.reset(OpenFileMappingA(access, FALSE, name));
  if (!mapped.section) return mapped;
  mapped.view.reset(MapViewOfFile(mapped.section.get(), access, 0, 0, 0));
  if (!mapped.view) {
    mapped.section.reset();
    return mapped;
  }
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(mapped.view.as<void>(), &info, sizeof info) != 0) mapped.bytes = info.RegionSize;
  return mapped;
}

bool SectionExists(const char *name, DWORD *error) {
  HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (section != nullptr) {
    CloseHandle(section);
    return true;
  }
  const DWORD last = GetLastError();
  if (last != ERROR_FILE_NOT_FOUND) {
    if (error != nullptr) *error = last;
    return true;  // not proved gone
  }
  return false;
}

namespace {

bool IsSlotOffset(uint32_t offset) {
  return offset >= kEntryArea && (offset - kEntryArea) % kEntryBytes == 0 &&
         (offset - kEntryArea) / kEntryBytes < kTableCapacity;
}
uint32_t SlotOf(uint32_t offset) { return (offset - kEntryArea) / kEntryBytes; }

std::string Fault(const char *format, unsigned long a = 0, unsigned long b = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

TableSnapshot InspectSyncTable(const uint8_t *view, HANDLE table_mutex, DWORD wait_ms) {
  TableSnapshot snapshot;
  const DWORD waited = WaitForSingleObject(table_mutex, wait_ms);
  if (waited == WAIT_ABANDONED) snapshot.mutex_abandoned = true;
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    snapshot.mutex_timed_out = true;
    snapshot.faults.push_back(Fault("the table mutex was not free within %lu ms", wait_ms));
    return snapshot;
  }
  const auto *header = reinterpret_cast<const TableHeaderView *>(view);
  const auto *index = reinterpret_cast<const uint32_t *>(view + 24);
  if (header->marker != kTableMarker || header->capacity != kTableCapacity || header->index_offset != 24) {
    snapshot.faults.push_back(
        Fault("table header: marker %04lX capacity %lu", header->marker, header->capacity));
    ReleaseMutex(table_mutex);
    return snapshot;
  }
  const uint32_t count = header->count;
  snapshot.count = count;
  if (count > kTableCapacity) {
    snapshot.faults.push_back(Fault("table count %lu above the capacity", count));
    ReleaseMutex(table_mutex);
    return snapshot;
  }
  std::vector<uint8_t> used(kTableCapacity, 0);
  const EntryView *previous = nullptr;
  for (uint32_t p = 0; p < count; ++p) {
    const uint32_t offset = index[p];
    if (!IsSlotOffset(offset)) {
      snapshot.faults.push_back(Fault("index slot %lu holds offset %lu, not a slot", p, offset));
      continue;
    }
    const auto *entry = reinterpret_cast<const EntryView *>(view + offset);
    if (used[SlotOf(offset)]++ != 0) {
      snapshot.faults.push_back(Fault("index slot %lu names slot %lu a second time", p, SlotOf(offset)));
    }
    if (entry->marker != kEntryMarker) {
      snapshot.faults.push_back(Fault("index slot %lu: entry marker %04lX", p, entry->marker));
      continue;
    }
    const size_t length = wcsnlen(entry->name, 40);
    if (length == 0 || length == 40) {
      snapshot.faults.push_back(Fault("index slot %lu: entry name of %lu units", p, length));
      continue;
    }
    if (previous != nullptr && _wcsicmp(previous->name, entry->name) >= 0) {
      snapshot.faults.push_back(Fault("index slots %lu and %lu out of order", p - 1, p));
    }
    if (entry->references == 0)
      snapshot.faults.push_back(Fault("index slot %lu: entry with no reference", p));
    previous = entry;
    snapshot.entries.push_back(TableEntry{offset, std::wstring(entry->name, length), entry->references,
                                          entry->waiting_readers, entry->waiting_writers, entry->state,
                                          entry->owner});
  }
  // Every slot not in the index belongs to exactly one free run.
  uint32_t free_slots = 0;
  uint32_t run = header->free_run;
  for (uint32_t steps = 0; run != 0; ++steps) {
    if (steps > kTableCapacity || !IsSlotOffset(run)) {
      snapshot.faults.push_back(Fault("free run list broken at offset %lu", run));
      break;
    }
    const auto *head = reinterpret_cast<const FreeRunView *>(view + run);
    const uint32_t first = SlotOf(run);
    if (head->marker != kFreeRunMarker || head->length == 0 || first + head->length > kTableCapacity) {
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
  if (free_slots + count != kTableCapacity) {
    snapshot.faults.push_back(
        Fault("%lu slots neither free nor indexed (claimed and lost)", kTableCapacity - free_slots - count));
  }
  ReleaseMutex(table_mutex);
  return snapshot;
}

bool ReadEntryWords(const uint8_t *view, const std::wstring &name, uint32_t *offset, EntryView *words) {
  auto matches = [&](uint32_t at) {
    if (!IsSlotOffset(at)) return false;
    const auto *entry = reinterpret_cast<const volatile EntryView *>(view + at);
    if (entry->marker != kEntryMarker) return false;
    for (size_t i = 0; i <= name.size() && i < 40; ++i) {
      const wchar_t expected = i < name.size() ? name[i] : L'\0';
      if (entry->name[i] != expected) return false;
    }
    return true;
  };
  if (*offset == 0 || !matches(*offset)) {
    *offset = 0;
    const auto *header = reinterpret_cast<const volatile TableHeaderView *>(view);
    const auto *index = reinterpret_cast<const volatile uint32_t *>(view + 24);
    const uint32_t count = header->count < kTableCapacity ? header->count : kTableCapacity;
    for (uint32_t p = 0; p < count; ++p) {
      if (matches(index[p])) {
        *offset = index[p];
        break;
      }
    }
    if (*offset == 0) return false;
  }
  const auto *entry = reinterpret_cast<const volatile EntryView *>(view + *offset);
  words->waiting_readers = entry->waiting_readers;
  words->waiting_writers = entry->waiting_writers;
  words->state = entry->state;
  words->owner = entry->owner;
  return true;
}

}  // namespace qelsoak
