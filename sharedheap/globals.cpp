// Shared heap: the process's list of attached handles and the watcher thread that stages new
// versions into them every 2000 ms.
//
// The watcher runs exactly while the list is not empty: the first LinkHandle starts it, the
// UnlinkHandle that empties the list stops it, and a later LinkHandle starts a new one. It takes heap
// mutexes only inside RefreshAllHandles, that is while it holds HeapListLock; StopWatcher and
// ReleaseSharedHeapGlobals run with HeapListLock held, so a watcher they have to terminate holds no
// heap mutex at that moment.
#include <windows.h>

#include "qel_kobjects.h"
#include "qel_security.h"
#include "qel_syswrap.h"
#include "frame/frame_internal.h"
#include "frame/lock_hold.h"
#include "sharedheap/sharedheap_internal.h"

namespace qel {

ListEntry AttachedHandles = {&AttachedHandles, &AttachedHandles};
QelLockHandle HeapListLock = nullptr;

namespace {

constexpr DWORD kWatcherPeriodMs = 2000;
constexpr DWORD kStopGraceMs = 100;
constexpr DWORD kStopLastChanceMs = 200;

uint32_t AttachedCount = 0;
HANDLE WatcherThread = nullptr;
HANDLE WatcherStopEvent = nullptr;
DWORD WatcherThreadId = 0;  // filled at creation; nothing reads it

// HeapListLock's stand-in when the heap cannot give a critical section at load.
CRITICAL_SECTION FallbackHeapListSection;

SharedHeapHandle *HandleOfLink(ListEntry *link) {
  return CONTAINING_RECORD(link, SharedHeapHandle, link);
}

DWORD WINAPI WatcherMain(void *parameter) {
  HANDLE stop_event = static_cast<HANDLE>(parameter);
  while (QWaitForSingleObject(stop_event, kWatcherPeriodMs) == WAIT_TIMEOUT) RefreshAllHandles();
  return 0;
}

// HeapListLock held.
int StartWatcher() {
  WatcherStopEvent = QCreateEvent(GetNULLSecurityAttr(), FALSE, FALSE, nullptr, 0);
  if (WatcherStopEvent == nullptr) return 0;
  WatcherThread = QCreateThread(nullptr, 0, &WatcherMain, WatcherStopEvent, 0, &WatcherThreadId);
  if (WatcherThread == nullptr) {
    QCloseHandle(WatcherStopEvent);
    WatcherStopEvent = nullptr;
    return 0;
  }
  QSetThreadPriority(WatcherThread, THREAD_PRIORITY_ABOVE_NORMAL);
  return 1;
}

// Waits up to timeout_ms for the watcher to end; true while it still runs (a failed read of its
// exit code counts as running). Waiting on the thread rather than sleeping the whole grace period
// lets the last QSHfree of a process return as soon as the watcher has seen its stop event.
bool WatcherStillRunningAfter(DWORD timeout_ms) {
  QWaitForSingleObject(WatcherThread, timeout_ms);
  DWORD exit_code = STILL_ACTIVE;
  if (QGetExitCodeThread(WatcherThread, &exit_code) == 0) return true;
  return exit_code == STILL_ACTIVE;
}

// HeapListLock held. A watcher waiting to enter HeapListLock cannot end by itself: it is terminated
// after the two grace periods, holding no heap mutex.
void StopWatcher() {
  if (WatcherStopEvent == nullptr || WatcherThread == nullptr) return;
  QSetEvent(WatcherStopEvent);
  if (WatcherStillRunningAfter(kStopGraceMs) && WatcherStillRunningAfter(kStopLastChanceMs)) {
    QTerminateThread(WatcherThread, 0);
  }
  QCloseHandle(WatcherStopEvent);
  QCloseHandle(WatcherThread);
  WatcherStopEvent = nullptr;
  WatcherThread = nullptr;
}

}  // namespace

void InitSharedHeapGlobals() {
  QInitializeDoubleLinkedList(&AttachedHandles);
  CreateProcessLock(&HeapListLock, &FallbackHeapListSection);
  AttachedCount = 0;
  WatcherThread = nullptr;
  WatcherStopEvent = nullptr;
}

void ReleaseSharedHeapGlobals() {
  if (HeapListLock == nullptr) return;
  QEnterCriticalSection(HeapListLock);
  if (WatcherThread != nullptr) {
    // Runs under the loader lock at unload: no waiting for the thread, its code is about to go.
    // It is terminated before its stop event is set: woken first, it could be killed on its way out
    // through the loader (seen to leave the process hanging at exit), while in its wait it holds
    // nothing.
    QTerminateThread(WatcherThread, 0);
    QCloseHandle(WatcherThread);
    WatcherThread = nullptr;
  }
  if (WatcherStopEvent != nullptr) {
    QSetEvent(WatcherStopEvent);
    QCloseHandle(WatcherStopEvent);
    WatcherStopEvent = nullptr;
  }
  QLeaveCriticalSection(HeapListLock);
  DeleteProcessLock(&HeapListLock, &FallbackHeapListSection);
  // Handles still listed are neither closed nor freed: their objects go with the process.
}

int LinkHandle(SharedHeapHandle *handle) {
  if (HeapListLock == nullptr) return 0;  // the library is not attached
  LockHold guard(HeapListLock);
  QInsertHeadList(&AttachedHandles, &handle->link);
  if (++AttachedCount == 1 && StartWatcher() == 0) {
    --AttachedCount;
    QRemoveHeadList(&AttachedHandles);
    QInitializeDoubleLinkedList(&handle->link);
    return 0;
  }
  return 1;
}

int UnlinkHandle(SharedHeapHandle *handle) {
  if (HeapListLock == nullptr) return 0;
  LockHold guard(HeapListLock);
  if (AttachedCount == 0) return 0;
  for (ListEntry *entry = AttachedHandles.forward; entry != &AttachedHandles; entry = entry->forward) {
    if (entry != &handle->link) continue;
    QRemoveEntryList(entry);
    QInitializeDoubleLinkedList(entry);
    if (--AttachedCount == 0) StopWatcher();
    return 1;
  }
  return 0;
}

void RefreshAllHandles() {
  LockHold guard(HeapListLock);
  if (AttachedCount == 0) return;
  for (ListEntry *entry = AttachedHandles.forward; entry != &AttachedHandles;) {
    ListEntry *next = entry->forward;  // read before the entry is worked on
    SharedHeapHandle *handle = HandleOfLink(entry);
    // A handle that another thread is closing fails LockHeap and is skipped.
    if (LockHeap(handle) == 1) {
      StageCurrentVersion(handle);
      UnlockHeap(handle);
    }
    entry = next;
  }
}

uint32_t AttachedHandleCountForTest() {
  LockHold guard(HeapListLock);
  return AttachedCount;
}

HANDLE WatcherThreadForTest() {
  LockHold guard(HeapListLock);
  return WatcherThread;
}

}  // namespace qel
