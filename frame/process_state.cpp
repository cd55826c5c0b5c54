// Process-wide state: the once-only flag, the two process-wide locks, and the moment the subsystems
// above the frame do their own attach and detach work.
#include <windows.h>

#include "frame/frame_internal.h"
#include "frame/memory_probe.h"

namespace qel {

QelLockHandle Exchange64Lock = nullptr;
QelLockHandle SecurityAttrLock = nullptr;

namespace {

unsigned LibraryInitialized = 0;  // read and written under the loader lock only
const SubsystemStartup *AttachedSubsystems = nullptr;

CRITICAL_SECTION FallbackExchange64Section;
CRITICAL_SECTION FallbackSecurityAttrSection;

}  // namespace

void CreateProcessLock(QelLockHandle *slot, CRITICAL_SECTION *fallback) {
  QInitializeCriticalSection(slot);
  if (*slot == nullptr) {
    InitializeCriticalSection(fallback);
    *slot = fallback;
  }
}

void DeleteProcessLock(QelLockHandle *slot, CRITICAL_SECTION *fallback) {
  if (*slot == fallback) {
    DeleteCriticalSection(fallback);
    *slot = nullptr;
    return;
  }
  QDeleteCriticalSection(slot);
}

void LibraryAttach(const SubsystemStartup *subsystems) {
  if (LibraryInitialized != 0) return;
  LibraryInitialized = 1;
  CreateProcessLock(&Exchange64Lock, &FallbackExchange64Section);
  CreateProcessLock(&SecurityAttrLock, &FallbackSecurityAttrSection);
  AttachedSubsystems = subsystems;
  if (subsystems != nullptr && subsystems->attach != nullptr) subsystems->attach();
}

void LibraryDetach(bool process_exit) {
  if (LibraryInitialized == 0) return;
  LibraryInitialized = 0;
  const SubsystemStartup *subsystems = AttachedSubsystems;
  AttachedSubsystems = nullptr;
  if (subsystems != nullptr && subsystems->detach != nullptr) subsystems->detach(process_exit);
  DeleteProcessLock(&SecurityAttrLock, &FallbackSecurityAttrSection);
  DeleteProcessLock(&Exchange64Lock, &FallbackExchange64Section);
  ReleaseMemoryProbes();
}

bool LibraryIsInitialized() { return LibraryInitialized != 0; }

}  // namespace qel
