// Process-wide state of the library frame.
#pragma once

#include <windows.h>

#include "qel_locks.h"

namespace qel {

// Serialises QInterlockedExchange64. Never NULL while the library is attached (see LibraryAttach).
extern QelLockHandle Exchange64Lock;
// Guards the one-time construction of the open security attributes.
extern QelLockHandle SecurityAttrLock;

// Creates a lock that lives as long as the library is attached. Its users take it without testing
// it, so when the heap cannot give a critical section the slot gets `fallback`, one kept in the
// module's own data, which needs no allocation. DeleteProcessLock undoes either and empties the slot.
void CreateProcessLock(QelLockHandle *slot, CRITICAL_SECTION *fallback);
void DeleteProcessLock(QelLockHandle *slot, CRITICAL_SECTION *fallback);

// The attach and detach work of the entry point; the second attach without a detach, and a detach
// while not attached, do nothing.
void LibraryAttach();
void LibraryDetach();
bool LibraryIsInitialized();

}  // namespace qel
