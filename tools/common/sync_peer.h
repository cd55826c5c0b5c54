// The shared table of named sync elements read the way a peer process reads it: the mapping opened
// for reading only, copied while the table mutex is held, every offset, count and name checked
// before use (any process that opens the table may write it), and each entry's lock words read
// while its element mutex is held. Every wait is bounded, so a stuck holder cannot stall the
// reader.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_sync.h"

namespace qeltool {

struct SyncEntryRead {
  uint32_t offset = 0;  // of the entry in the mapping
  std::wstring name;
  uint32_t references = 0;
  // The lock words: read under the element mutex when words_locked, else as the table copy had
  // them.
  int32_t state = 0;
  uint32_t owner = 0;
  uint32_t waiting_readers = 0;
  uint32_t waiting_writers = 0;
  bool words_locked = false;
  bool words_abandoned = false;  // the element mutex had been abandoned by a holder that died
  // The element's kernel objects exist (false once every process that held them ended without
  // destroying its handle: the entry then stays in the table, and opening its name fails).
  bool objects_present = true;
};

struct SyncTableRead {
  int32_t scope = 0;            // the namespace looked in: 0 session, 1 global
  std::wstring mapping_name;    // as opened
  bool present = false;         // the mapping exists
  DWORD error = ERROR_SUCCESS;  // when not present: why it could not be opened or mapped
  bool locked = false;          // copied while this process held the table mutex
  bool abandoned = false;       // the table mutex had been abandoned by a holder that died
  uint32_t mapping_bytes = 0;
  QelSyncTableHeader header{};
  uint32_t free_slots = 0;             // in the free runs that could be followed
  std::vector<SyncEntryRead> entries;  // in index order, the sound ones only
  std::vector<std::string> problems;   // what the content shows that the library never writes
};

// Reads the table "<table_name>rscMM" of a namespace (scope 1: "Global\" in front of the mapping's
// name). table_name is QEL_SYNC_TABLE_NAME for the library's own table. With names, only the
// entries of those names (compared ignoring case) are kept and have their element mutexes taken;
// the header still counts every entry. A reader takes only the mutexes it must: a wait that finds
// a mutex abandoned takes that news from the library's own processes, so it is reported.
SyncTableRead ReadSyncTable(int32_t scope, const std::wstring &table_name = QEL_SYNC_TABLE_NAME,
                            const std::vector<std::wstring> &names = {},
                            DWORD lock_timeout_ms = 1000);

// "free", "shared x2", "exclusive", "exclusive x3", "hand-off".
std::string DescribeLockState(int32_t state, uint32_t owner);

// The entry of a name, compared ignoring case, or NULL.
const SyncEntryRead *FindSyncEntry(const SyncTableRead &table, const std::wstring &name);

}  // namespace qeltool
