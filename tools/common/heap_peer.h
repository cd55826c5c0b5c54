// A shared heap's control section read the way a peer process reads it: opened by name for reading
// only, copied while the heap mutex is held (with a bounded wait, so a stuck holder cannot stall
// the reader), and checked before any value is used, since every process of the heap may write it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "qel_sharedheap.h"

namespace qeltool {

// A name the library accepts for a heap: 1 to 63 bytes without a backslash.
bool IsValidHeapName(const std::string &name);
// "[Global\]<name><suffix>", the name of one of the heap's objects as the library forms it.
std::string HeapObjectName(const std::string &name, bool global, const char *suffix);

struct HeapControlRead {
  bool present = false;         // the control section exists (then control holds its copy)
  DWORD error = ERROR_SUCCESS;  // when not present: why the section could not be opened or mapped
  bool locked = false;          // copied while this process held the heap mutex
  bool abandoned = false;       // the heap mutex had been abandoned by a holder that died
  QelHeapControl control{};
};

// Copies the control section of the heap, holding the heap mutex for at most lock_timeout_ms of
// waiting (0: the copy is made without it).
HeapControlRead ReadHeapControl(const std::string &name, bool global, DWORD lock_timeout_ms);

// What the content shows that the library never writes; empty for a sound control section.
std::vector<std::string> CheckHeapControl(const QelHeapControl &control);

// The published slot when it is one of 0..63, else QEL_SH_NO_SLOT.
int32_t UsablePublishedSlot(const QelHeapControl &control);

}  // namespace qeltool
