// Process-wide state of the library frame.
#pragma once

#include "qel_locks.h"

namespace qel {

// Serialises QInterlockedExchange64. Never NULL while the library is attached (see LibraryAttach).
extern QelLockHandle Exchange64Lock;
// Guards the one-time construction of the open security attributes.
extern QelLockHandle SecurityAttrLock;

// The attach and detach work of the entry point; the second attach without a detach, and a detach
// while not attached, do nothing.
void LibraryAttach();
void LibraryDetach();
bool LibraryIsInitialized();

}  // namespace qel
