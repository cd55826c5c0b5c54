/*
 * Takes a picture of a sync table that other processes may be changing. ReadSyncTable copies the
 * mapping, under the table mutex if it can, then validates the header, walks the free runs and
 * walks the index on that copy, recording what does not fit as problems. The header check must
 * come first, since the other steps form offsets from the capacity it accepts. Last, the lock
 * words of the entries are read again from the live view, under each entry's own mutex where it
 * can be had, so they can be newer than the rest of the picture.
 */
#include "common/sync_peer.h"

#include <cstring>
#include <cwchar>

#include "common/sections.h"
#include "common/text.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"

namespace qeltool {

namespace {

constexpr DWORD kElementLockTimeoutMs = 250;
// A mapping larger than this is not a table of this library (the table never grows).
constexpr uint32_t kMaxTableBytes = 1u << 20;

// memcpy copes with any alignment. The offset is not checked here; callers must have shown that it
// lies within the copy.
uint32_t WordAt(const std::vector<uint8_t> &copy, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, copy.data() + offset, sizeof value);
  return value;
}

uint16_t HalfAt(const std::vector<uint8_t> &copy, uint32_t offset) {
  uint16_t value;
  std::memcpy(&value, copy.data() + offset, sizeof value);
  return value;
}

// Offsets of the table's parts, from a capacity that was checked against the copy's size.
struct Geometry {
  uint32_t capacity;
  uint32_t area;  // first slot

  bool IsSlot(uint32_t offset) const {
    // The comparison with area comes first so that the unsigned subtraction cannot wrap. With an
    // area at 100, entries of 50 bytes and capacity 2, offsets 100 and 150 are slots, 125 lies
    // between slots and 200 is past the end.
    return offset >= area && (offset - area) % QEL_SYNC_ENTRY_BYTES == 0 &&
           (offset - area) / QEL_SYNC_ENTRY_BYTES < capacity;
  }
  uint32_t SlotNumber(uint32_t offset) const { return (offset - area) / QEL_SYNC_ENTRY_BYTES; }
};

// Checks the header against the copy; false (with the problem recorded) when no further offset can
// be trusted.
bool CheckHeader(const std::vector<uint8_t> &copy, SyncTableRead *read, Geometry *geometry) {
  if (copy.size() < QEL_SYNC_HEADER_BYTES) {
    read->problems.push_back(Format("the mapping has %u bytes, fewer than a header",
                                    static_cast<unsigned>(copy.size())));
    return false;
  }
  std::memcpy(&read->header, copy.data(), sizeof read->header);
  const QelSyncTableHeader &header = read->header;
  if (header.marker != QEL_SYNC_TABLE_MARKER) {
    read->problems.push_back(
        Format("the header's marker is 0x%04X, not 0x%04X", header.marker, QEL_SYNC_TABLE_MARKER));
    return false;
  }
  // The sum is made in 64 bits: in 32 bits a huge capacity could wrap to a small size and pass the
  // test below.
  const uint64_t slot_bytes = QEL_SYNC_ENTRY_BYTES + QEL_SYNC_INDEX_SLOT_BYTES;
  const uint64_t needed = QEL_SYNC_HEADER_BYTES + slot_bytes * header.capacity;
  if (header.capacity == 0 || needed > copy.size()) {
    read->problems.push_back(Format("capacity %lu does not fit a mapping of %u bytes",
                                    static_cast<unsigned long>(header.capacity),
                                    static_cast<unsigned>(copy.size())));
    return false;
  }
  if (header.index_offset != QEL_SYNC_HEADER_BYTES) {
    read->problems.push_back(Format("the index offset is %lu, not %u",
                                    static_cast<unsigned long>(header.index_offset),
                                    QEL_SYNC_HEADER_BYTES));
    return false;
  }
  // Scope and count do not enter into the offsets, so a bad value is recorded and reading goes on;
  // ReadIndex caps the count itself.
  if (header.scope != 0 && header.scope != 1) {
    read->problems.push_back(
        Format("the name scope is %ld, neither 0 nor 1", static_cast<long>(header.scope)));
  }
  if (header.count > header.capacity) {
    read->problems.push_back(Format("count %lu exceeds capacity %lu",
                                    static_cast<unsigned long>(header.count),
                                    static_cast<unsigned long>(header.capacity)));
  }
  geometry->capacity = header.capacity;
  geometry->area = QEL_SYNC_HEADER_BYTES + QEL_SYNC_INDEX_SLOT_BYTES * header.capacity;
  return true;
}

// Follows the free runs, at most one step per slot (a cycle ends there).
void ReadFreeRuns(const std::vector<uint8_t> &copy, const Geometry &geometry, SyncTableRead *read) {
  uint32_t offset = read->header.free_run;
  for (uint32_t steps = 0; offset != 0; ++steps) {
    // A run covers at least one slot, so a sound chain has no more runs than the table has slots.
    if (steps >= geometry.capacity) {
      read->problems.push_back("the free runs do not end (a cycle)");
      return;
    }
    // IsSlot must be tested first, as HalfAt reads wherever it is told. The walk ends at the first
    // bad run because its link to the next one cannot be relied on.
    if (!geometry.IsSlot(offset) || HalfAt(copy, offset) != QEL_SYNC_FREE_RUN_MARKER) {
      read->problems.push_back(
          Format("a free run at offset %lu is not one", static_cast<unsigned long>(offset)));
      return;
    }
    const uint32_t length = WordAt(copy, offset + offsetof(QelSyncFreeRun, length));
    // A run must end within the table: at slot 6 of a capacity of 8, a length of 2 is the most
    // allowed.
    if (length == 0 || length > geometry.capacity - geometry.SlotNumber(offset)) {
      read->problems.push_back(Format("the free run at offset %lu has length %lu",
                                      static_cast<unsigned long>(offset),
                                      static_cast<unsigned long>(length)));
      return;
    }
    read->free_slots += length;
    offset = WordAt(copy, offset + offsetof(QelSyncFreeRun, next));
  }
}

// The index's entries that are sound, in index order.
void ReadIndex(const std::vector<uint8_t> &copy, const Geometry &geometry, SyncTableRead *read) {
  const uint32_t count =
      read->header.count < geometry.capacity ? read->header.count : geometry.capacity;
  std::vector<bool> seen(geometry.capacity, false);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = WordAt(copy, QEL_SYNC_HEADER_BYTES + QEL_SYNC_INDEX_SLOT_BYTES * i);
    if (!geometry.IsSlot(offset)) {
      read->problems.push_back(Format("index slot %lu holds offset %lu, which is no entry slot",
                                      static_cast<unsigned long>(i),
                                      static_cast<unsigned long>(offset)));
      continue;
    }
    if (seen[geometry.SlotNumber(offset)]) {
      read->problems.push_back(Format("index slot %lu names the entry at offset %lu again",
                                      static_cast<unsigned long>(i),
                                      static_cast<unsigned long>(offset)));
      continue;
    }
    seen[geometry.SlotNumber(offset)] = true;
    QelSyncEntry entry;
    std::memcpy(&entry, copy.data() + offset, sizeof entry);
    if (entry.marker != QEL_SYNC_ENTRY_MARKER) {
      read->problems.push_back(Format("the entry at offset %lu has marker 0x%04X, not 0x%04X",
                                      static_cast<unsigned long>(offset), entry.marker,
                                      QEL_SYNC_ENTRY_MARKER));
      continue;
    }
    // wcsnlen stops at the end of the array, so a result of QEL_SYNC_NAME_UNITS means that no
    // terminator was found.
    const size_t length = wcsnlen(entry.name, QEL_SYNC_NAME_UNITS);
    if (length == 0 || length == QEL_SYNC_NAME_UNITS) {
      read->problems.push_back(Format("the entry at offset %lu has %s name",
                                      static_cast<unsigned long>(offset),
                                      length == 0 ? "an empty" : "an unterminated"));
      continue;
    }
    SyncEntryRead result;
    result.offset = offset;
    result.name.assign(entry.name, length);
    result.references = entry.references;
    result.state = entry.state;
    result.owner = entry.owner;
    result.waiting_readers = entry.waitingReaders;
    result.waiting_writers = entry.waitingWriters;
    // Compared without regard to case against the last entry kept, so equal names count as out of
    // order too: after "beta", both "Alpha" and "BETA" are reported. The entry is kept all the
    // same.
    if (!read->entries.empty() &&
        _wcsicmp(read->entries.back().name.c_str(), result.name.c_str()) >= 0) {
      read->problems.push_back("the index is not in ascending order of names at \"" +
                               Utf8(result.name) + "\"");
    }
    read->entries.push_back(std::move(result));
  }
  // Checked only when nothing else was wrong, since a free chain cut short would make the sum fail
  // as a mere consequence. With capacity 8, a count of 5 needs 3 free slots.
  if (read->problems.empty() && read->header.count + read->free_slots != geometry.capacity) {
    read->problems.push_back(Format("%lu entries and %lu free slots do not add up to capacity %lu",
                                    static_cast<unsigned long>(read->header.count),
                                    static_cast<unsigned long>(read->free_slots),
                                    static_cast<unsigned long>(geometry.capacity)));
  }
}

// The entry's lock words from the live view, under its element mutex.
void ReadLockWords(const uint8_t *view, uint32_t view_bytes, int32_t scope, SyncEntryRead *entry) {
  qel::UniqueHandle mutex(
      TOpenMutex(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, entry->name.c_str(), scope));
  if (!mutex) {
    // Only a missing mutex shows that the objects are gone; a refusal such as access denied does
    // not.
    entry->objects_present = GetLastError() != ERROR_FILE_NOT_FOUND;
    return;
  }
  const DWORD wait = WaitForSingleObject(mutex.get(), kElementLockTimeoutMs);
  // On a time-out the words taken from the table copy stay, and words_locked is not set.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return;
  entry->words_abandoned = wait == WAIT_ABANDONED;
  if (entry->offset + sizeof(QelSyncEntry) <= view_bytes) {
    QelSyncEntry words;
    std::memcpy(&words, view + entry->offset, sizeof words);
    entry->state = words.state;
    entry->owner = words.owner;
    entry->waiting_readers = words.waitingReaders;
    entry->waiting_writers = words.waitingWriters;
    entry->words_locked = true;
  }
  ReleaseMutex(mutex.get());
}

}  // namespace

SyncTableRead ReadSyncTable(int32_t scope, const std::wstring &table_name,
                            const std::vector<std::wstring> &names, DWORD lock_timeout_ms) {
  SyncTableRead read;
  read.scope = scope;
  read.mapping_name = (scope == 1 ? L"Global\\" : L"") + table_name + QEL_SYNC_MAPPING_SUFFIX;
  const MappedSection mapping = OpenSection(read.mapping_name, FILE_MAP_READ);
  if (!mapping || mapping.bytes == 0) {
    read.error = mapping ? GetLastError() : mapping.error;
    return read;
  }
  read.present = true;
  read.mapping_bytes =
      static_cast<uint32_t>(mapping.bytes < kMaxTableBytes ? mapping.bytes : kMaxTableBytes);
  const auto *bytes = mapping.view.as<const uint8_t>();

  // Allocated before the mutex is asked for, so that the mutex is held for the copying alone.
  std::vector<uint8_t> copy(read.mapping_bytes);
  qel::UniqueHandle mutex(
      TOpenMutex(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, table_name.c_str(), scope));
  if (mutex) {
    const DWORD wait = WaitForSingleObject(mutex.get(), lock_timeout_ms);
    read.locked = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    read.abandoned = wait == WAIT_ABANDONED;
  }
  std::memcpy(copy.data(), bytes, copy.size());
  // Released before the checks and before an element mutex is asked for, so this reader never
  // holds two at once.
  if (read.locked) ReleaseMutex(mutex.get());

  Geometry geometry{};
  if (!CheckHeader(copy, &read, &geometry)) return read;
  ReadFreeRuns(copy, geometry, &read);
  ReadIndex(copy, geometry, &read);
  // Filtering comes before the lock words, so the mutexes of entries not asked for are left alone.
  // The break keeps a name given twice from moving the same entry again.
  if (!names.empty()) {
    std::vector<SyncEntryRead> kept;
    for (auto &entry : read.entries) {
      for (const auto &name : names) {
        if (_wcsicmp(entry.name.c_str(), name.c_str()) == 0) {
          kept.push_back(std::move(entry));
          break;
        }
      }
    }
    read.entries = std::move(kept);
  }
  // The element objects live in the namespace the table was made for.
  const int32_t element_scope = read.header.scope == 1 ? 1 : 0;
  for (auto &entry : read.entries) ReadLockWords(bytes, read.mapping_bytes, element_scope, &entry);
  return read;
}

std::string DescribeLockState(int32_t state, uint32_t owner) {
  if (state == 0) return "free";
  // This case must come before the plain exclusive one: state -1 gives "hand-off" with owner 0 but
  // "exclusive" with owner 7. Other counts are spelled out, as in "shared x3" for 3 and "exclusive
  // x2" for -2.
  if (state == -1 && owner == 0) return "hand-off";
  if (state > 0) return state == 1 ? "shared" : Format("shared x%ld", static_cast<long>(state));
  if (state == -1) return "exclusive";
  // The negation of INT32_MIN does not fit in 32 bits, so its text is fixed.
  if (state == INT32_MIN) return "exclusive x2147483648";
  return Format("exclusive x%ld", static_cast<long>(-state));
}

// The result points into table.entries: it is valid only while the table lives and its entries are
// not changed. It is null when no name matches.
const SyncEntryRead *FindSyncEntry(const SyncTableRead &table, const std::wstring &name) {
  for (const auto &entry : table.entries) {
    if (_wcsicmp(entry.name.c_str(), name.c_str()) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace qeltool
