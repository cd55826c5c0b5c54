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

// The attach and detach work of the subsystems above the frame. The frame runs it within its own
// (after the process-wide locks exist, before they are deleted) without knowing the subsystems: the
// library's entry (dll/library_entry.h) hands it in, and the frame stays below everything.
struct SubsystemStartup {
  void (*attach)();
  // process_exit: the process is ending (the system has ended every other thread already), as
  // opposed to an unload of the library.
  void (*detach)(bool process_exit);
};

// The attach and detach work of the entry point; the second attach without a detach, and a detach
// while not attached, do nothing. LibraryDetach runs the detach work of the subsystems that the
// attach was given.
void LibraryAttach(const SubsystemStartup *subsystems = nullptr);
void LibraryDetach(bool process_exit = false);
bool LibraryIsInitialized();

}  // namespace qel
