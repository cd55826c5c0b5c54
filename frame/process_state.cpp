// Process-wide state: the once-only flag and the two process-wide locks.
#include <windows.h>

#include "frame/frame_internal.h"
#include "frame/memory_probe.h"
#include "sharedheap/sharedheap_internal.h"

namespace qel {

QelLockHandle Exchange64Lock = nullptr;
QelLockHandle SecurityAttrLock = nullptr;

namespace {

unsigned LibraryInitialized = 0;  // read and written under the loader lock only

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

void LibraryAttach() {
  if (LibraryInitialized != 0) return;
  LibraryInitialized = 1;
  CreateProcessLock(&Exchange64Lock, &FallbackExchange64Section);
  CreateProcessLock(&SecurityAttrLock, &FallbackSecurityAttrSection);
  InitSharedHeapGlobals();
}

void LibraryDetach() {
  if (LibraryInitialized == 0) return;
  LibraryInitialized = 0;
  ReleaseSharedHeapGlobals();
  DeleteProcessLock(&SecurityAttrLock, &FallbackSecurityAttrSection);
  DeleteProcessLock(&Exchange64Lock, &FallbackExchange64Section);
  ReleaseMemoryProbes();
}

bool LibraryIsInitialized() { return LibraryInitialized != 0; }

}  // namespace qel
