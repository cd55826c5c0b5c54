// Shared heap: the process's lists of attached handles and heap records, and the watcher thread that
// stages new versions into the handles every 2000 ms.
//
// The watcher runs exactly while the handle list is not empty: the first LinkHandle starts it, the
// UnlinkHandle that empties the list stops it, and a later LinkHandle starts a new one. Only the
// current watcher refreshes; one that was told to stop does no further pass. It takes heap mutexes
// only inside RefreshAllHandles, that is while it holds HeapListLock.
//
// Stopping never waits and never terminates: the stopping thread may be inside a DLL's detach
// routine, holding the loader lock that the watcher needs on its way out. The watcher is lent a
// reference on this module and ends itself through FreeLibraryAndExitThread whenever it can, so
// its code stays mapped until it has left it. Only the unload of this module with handles still
// open (the watcher then holds no reference) terminates a watcher, as it cannot outlive its code.
#include <windows.h>

#include <atomic>
#include <new>
#include <utility>

#include "frame/frame_internal.h"
#include "frame/lock_hold.h"
#include "qel_kobjects.h"
#include "qel_memory.h"
#include "qel_security.h"
#include "qel_syswrap.h"
#include "sharedheap/sharedheap_internal.h"

namespace qel {

ListEntry AttachedHandles = {&AttachedHandles, &AttachedHandles};
ListEntry HeapRecords = {&HeapRecords, &HeapRecords};
QelLockHandle HeapListLock = nullptr;

namespace {

constexpr DWORD kWatcherPeriodMs = 2000;

// One watcher thread's own state, from Qcalloc. The thread owns its stop event; once it has been
// told to stop (stop_requested, then the event) it closes the event and frees this record itself.
struct WatcherContext {
  HANDLE stop_event = nullptr;
  std::atomic<HMODULE> exit_module{nullptr};  // lent by StopWatcher; NULL in a program without the DLL
  std::atomic<bool> stop_requested{false};
};

uint32_t AttachedCount = 0;
HANDLE WatcherThread = nullptr;
WatcherContext *CurrentWatcher = nullptr;  // the watcher that refreshes, NULL while none runs
// The DLL that holds this code, or NULL when it is linked into the program itself (nothing to keep
// mapped then).
HMODULE OwnModule = nullptr;

std::atomic<WatcherWait> CurrentWatcherWait{nullptr};

// HeapListLock's stand-in when the heap cannot give a critical section at load.
CRITICAL_SECTION FallbackHeapListSection;

SharedHeapHandle *HandleOfLink(ListEntry *link) {
  return CONTAINING_RECORD(link, SharedHeapHandle, link);
}

DWORD WaitBetweenPasses(HANDLE stop_event) {
  if (WatcherWait wait = CurrentWatcherWait.load(std::memory_order_acquire)) {
    return wait(stop_event, kWatcherPeriodMs);
  }
  return QWaitForSingleObject(stop_event, kWatcherPeriodMs);
}

// Stages the newest version into every listed handle, unless this watcher is no longer the current
// one.
void RefreshAllHandles(const WatcherContext *self) {
  LockHold guard(HeapListLock);
  if (self != CurrentWatcher || AttachedCount == 0) return;
  for (ListEntry *entry = AttachedHandles.forward; entry != &AttachedHandles;) {
    ListEntry *next = entry->forward;  // read before the entry is worked on
    // A handle that another thread is closing fails LockHeap and is skipped.
    if (const HeapMutexHold hold = LockHeap(HandleOfLink(entry))) StageCurrentVersion(HandleOfLink(entry));
    entry = next;
  }
}

DWORD WINAPI WatcherMain(void *parameter) {
  auto *self = static_cast<WatcherContext *>(parameter);
  DWORD result;
  while ((result = WaitBetweenPasses(self->stop_event)) == WAIT_TIMEOUT) RefreshAllHandles(self);
  // A failed wait without a stop request leaves the record to the stopper that may still come.
  if (result != WAIT_OBJECT_0 || !self->stop_requested.load(std::memory_order_acquire)) return 0;
  const HMODULE module = self->exit_module.load(std::memory_order_acquire);
  QCloseHandle(self->stop_event);
  self->~WatcherContext();
  Qfree(self);
  // Returns the module reference from kernel code: this module may be unloaded by it.
  if (module != nullptr) FreeLibraryAndExitThread(module, 0);
  return 0;
}

// HeapListLock held.
int StartWatcher() {
  void *memory = Qcalloc(1, sizeof(WatcherContext), 0);
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto *context = new (memory) WatcherContext{};
  context->stop_event = QCreateEvent(GetNULLSecurityAttr(), FALSE, FALSE, nullptr, 0);
  DWORD thread_id = 0;  // filled at creation; nothing reads it
  HANDLE thread = context->stop_event == nullptr
                      ? nullptr
                      : QCreateThread(nullptr, 0, &WatcherMain, context, 0, &thread_id);
  if (thread == nullptr) {
    PreservingLastError([context] {
      if (context->stop_event != nullptr) QCloseHandle(context->stop_event);
      context->~WatcherContext();
      Qfree(context);
    });
    return 0;
  }
  QSetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
  WatcherThread = thread;
  CurrentWatcher = context;
  return 1;
}

// HeapListLock held: the current watcher stops being current (it makes no further pass) and is
// handed back, to be told outside the lock.
WatcherContext *DetachWatcher() {
  if (WatcherThread != nullptr) QCloseHandle(WatcherThread);
  WatcherThread = nullptr;
  return std::exchange(CurrentWatcher, nullptr);
}

// No lock of ours held (the loader lock may be: taking a module reference needs it, so it is never
// taken under HeapListLock). Lends the watcher a reference on this module and tells it to stop;
// nothing waits for it.
void StopWatcher(WatcherContext *watcher) {
  if (watcher == nullptr) return;
  PreservingLastError([watcher] {
    HMODULE module = nullptr;
    if (OwnModule != nullptr &&
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void *>(&WatcherMain)), &module)) {
      module = nullptr;
    }
    watcher->exit_module.store(module, std::memory_order_release);
    watcher->stop_requested.store(true, std::memory_order_release);
    QSetEvent(watcher->stop_event);  // from here the watcher owns the record
  });
}

// Unhooks every entry of a list, so that nothing reached through it later writes into the list head.
void UnhookAll(ListEntry *head) {
  for (ListEntry *entry = head->forward; entry != head;) {
    ListEntry *next = entry->forward;
    QInitializeDoubleLinkedList(entry);
    entry = next;
  }
  QInitializeDoubleLinkedList(head);
}

}  // namespace

void InitSharedHeapGlobals() {
  QInitializeDoubleLinkedList(&AttachedHandles);
  QInitializeDoubleLinkedList(&HeapRecords);
  CreateProcessLock(&HeapListLock, &FallbackHeapListSection);
  AttachedCount = 0;
  WatcherThread = nullptr;
  CurrentWatcher = nullptr;
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<void *>(&WatcherMain)), &module);
  OwnModule = module != GetModuleHandleW(nullptr) ? module : nullptr;
}

void ReleaseSharedHeapGlobals(bool process_exit) {
  // At process exit the system has ended every other thread, the watcher perhaps while it held
  // HeapListLock: nothing is entered, waited for or terminated, and the process takes the rest.
  if (HeapListLock == nullptr || process_exit) return;
  QEnterCriticalSection(HeapListLock);
  if (WatcherThread != nullptr) {
    // This module is being unloaded with handles open, so the current watcher holds no reference
    // on it and its code is about to go: it is terminated, without waiting, before it is told
    // anything. Holding HeapListLock, it is in its wait or waiting for that lock (which goes with it
    // below), never inside a refresh.
    QTerminateThread(WatcherThread, 0);
    QCloseHandle(WatcherThread);
    WatcherThread = nullptr;
  }
  if (CurrentWatcher != nullptr) {
    QCloseHandle(CurrentWatcher->stop_event);
    CurrentWatcher = nullptr;  // its record is left: the thread may not have finished dying
  }
  // Handles and records still listed are neither closed nor freed: their objects go with the process.
  UnhookAll(&AttachedHandles);
  UnhookAll(&HeapRecords);
  AttachedCount = 0;
  QLeaveCriticalSection(HeapListLock);
  DeleteProcessLock(&HeapListLock, &FallbackHeapListSection);
}

int LinkHandle(SharedHeapHandle *handle) {
  if (HeapListLock == nullptr) {  // the library is not attached
    SetLastError(ERROR_DLL_INIT_FAILED);
    return 0;
  }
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
  WatcherContext *stopping = nullptr;
  int result = 0;
  {
    LockHold guard(HeapListLock);
    for (ListEntry *entry = AttachedHandles.forward; AttachedCount != 0 && entry != &AttachedHandles;
         entry = entry->forward) {
      if (entry != &handle->link) continue;
      QRemoveEntryList(entry);
      QInitializeDoubleLinkedList(entry);
      if (--AttachedCount == 0) stopping = DetachWatcher();
      result = 1;
      break;
    }
  }
  StopWatcher(stopping);
  return result;
}

uint32_t AttachedHandleCountForTest() {
  LockHold guard(HeapListLock);
  return AttachedCount;
}

uint32_t HeapRecordCountForTest() {
  LockHold guard(HeapListLock);
  uint32_t count = 0;
  for (ListEntry *entry = HeapRecords.forward; entry != &HeapRecords; entry = entry->forward) ++count;
  return count;
}

HANDLE WatcherThreadForTest() {
  LockHold guard(HeapListLock);
  return WatcherThread;
}

void SetWatcherWaitForTest(WatcherWait wait) { CurrentWatcherWait.store(wait, std::memory_order_release); }

}  // namespace qel
