/*
 * Reads a shared heap's control section into a private copy and looks for contradictions in it.
 * The copy is taken under the heap mutex when that can be had in time, and otherwise without it,
 * with the result saying which. The checks then work on the copy alone, so a value cannot change
 * between its test and its use.
 */
#include "common/heap_peer.h"

#include "common/sections.h"
#include "common/text.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"

namespace qeltool {

bool IsValidHeapName(const std::string &name) {
  // In an object name a backslash would end a namespace prefix such as "Global".
  return !name.empty() && name.size() <= 63 && name.find('\\') == std::string::npos;
}

std::string HeapObjectName(const std::string &name, bool global, const char *suffix) {
  return (global ? "Global\\" : "") + name + suffix;
}

HeapControlRead ReadHeapControl(const std::string &name, bool global, DWORD lock_timeout_ms) {
  HeapControlRead read;
  const std::string section_name = HeapObjectName(name, global, QEL_SH_CONTROL_SUFFIX);
  qel::UniqueHandle section(QOpenFileMapping(FILE_MAP_READ, FALSE, section_name.c_str()));
  if (!section) {
    read.error = GetLastError();
    return read;
  }
  // The library names a local heap's mutex through the session prefix, a global one with its own.
  qel::UniqueHandle mutex;
  if (lock_timeout_ms > 0) {
    mutex.reset(QOpenMutex(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                           HeapObjectName(name, global, QEL_SH_MUTEX_SUFFIX).c_str(),
                           global ? QEL_SCOPE_GLOBAL : QEL_SCOPE_LOCAL));
  }
  if (mutex) {
    const DWORD wait = WaitForSingleObject(mutex.get(), lock_timeout_ms);
    // An abandoned wait also gives ownership, so it counts as locked and the mutex must be
    // released below.
    read.locked = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    read.abandoned = wait == WAIT_ABANDONED;
  }
  // Done even when the mutex is absent or the wait timed out; locked stays false then.
  read.present = CopyFromSection(section.get(), &read.control, sizeof read.control, &read.error);
  if (read.locked) ReleaseMutex(mutex.get());
  return read;
}

int32_t UsablePublishedSlot(const QelHeapControl &control) {
  const int32_t slot = control.published_slot;
  return slot >= 0 && slot < QEL_SH_SLOT_COUNT ? slot : QEL_SH_NO_SLOT;
}

std::vector<std::string> CheckHeapControl(const QelHeapControl &control) {
  std::vector<std::string> problems;
  const int32_t published = control.published_slot;
  // Having no published slot is a valid state, so only a value that is neither that nor in range
  // is reported, such as 64.
  if (published != QEL_SH_NO_SLOT && UsablePublishedSlot(control) == QEL_SH_NO_SLOT) {
    problems.push_back(
        Format("published slot %ld is outside -1..63", static_cast<long>(published)));
  }
  if (control.backing_flag > 1) {
    problems.push_back(Format("backing flag %lu is neither 0 nor 1",
                              static_cast<unsigned long>(control.backing_flag)));
  }
  const int32_t slot = UsablePublishedSlot(control);
  // The range is settled first because slot indexes the array.
  if (slot != QEL_SH_NO_SLOT && control.reference_counts[slot] == 0) {
    problems.push_back(Format("published slot %ld has no view", static_cast<long>(slot)));
  }
  for (int i = 0; i < QEL_SH_SLOT_COUNT; ++i) {
    if (control.reference_counts[i] == 0 && control.sizes[i] != 0) {
      problems.push_back(Format("free slot %d records a size of %lu bytes", i,
                                static_cast<unsigned long>(control.sizes[i])));
    }
  }
  return problems;
}

}  // namespace qeltool
