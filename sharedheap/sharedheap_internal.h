// Shared heap internals: the records shared with other processes, the per-process record of a heap,
// the handle record, and the routines the opening, reading and watcher code share.
//
// Ownership. A process keeps one HeapRecord per heap (name and namespace) it has handles of: the
// record owns the heap mutex handle, the control section and its view. Each SharedHeapHandle holds
// one reference on its record and owns its own two version views. A handle's memory, and with it
// its reference on the record, lives until the handle is closed and no thread is inside LockHeap
// on it any more (the handle's pins), so a thread waiting for the heap mutex always waits on, and
// releases through, a mutex handle that is still open. The record's kernel objects are closed by
// whoever drops its last reference.
//
// Locking protocol: every read or write of a HeapControl and every change to a handle's views happens
// while the heap mutex is held. HeapListLock is taken before any heap mutex and never while one is
// held; the watcher takes heap mutexes only while it holds HeapListLock.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/os_internal.h"
#include "qel_list.h"
#include "qel_locks.h"
#include "qel_sharedheap.h"

namespace qel {

// ---- layouts

constexpr int kHeapSlotCount = QEL_SH_SLOT_COUNT;
constexpr int32_t kNoSlot = QEL_SH_NO_SLOT;
constexpr size_t kMaxHeapNameBytes = 63;  // without the terminator

constexpr uint32_t HeapHandleMarker = 0x12345678u;
constexpr uint32_t FreedHandleMarker = 0xCCCCCCCCu;

// The content of the control section "<name>_CTRL", mapped by every process of the heap. A contract
// with processes built from other code, described for them in qel_sharedheap.h: 524 bytes,
// little-endian, every field 32 bits.
using HeapControl = QelHeapControl;
static_assert(sizeof(HeapControl) == 524, "HeapControl is 524 bytes");
static_assert(offsetof(HeapControl, published_slot) == 0);
static_assert(offsetof(HeapControl, backing_flag) == 4);
static_assert(offsetof(HeapControl, open_handle_count) == 8);
static_assert(offsetof(HeapControl, reference_counts) == 12);
static_assert(offsetof(HeapControl, sizes) == 268);

// One mapped version of a handle; empty: slot kNoSlot and no section, view or file.
struct VersionView {
  int32_t slot = kNoSlot;
  UniqueHandle section;
  UniqueView address;
  UniqueFileHandle backing_file;
  uint32_t size = 0;

  bool empty() const { return slot == kNoSlot; }
};

// What this process holds of one heap, shared by all its handles of that heap. Listed in
// HeapRecords; found, referenced and unlisted under HeapListLock only. The objects are set once,
// before the record is listed, and closed by its destructor.
struct HeapRecord {
  ListEntry link;  // membership in HeapRecords
  char name[kMaxHeapNameBytes + 1];
  int32_t global;         // 0 or 1
  uint32_t references;    // handle records of this heap in this process
  UniqueHandle mutex;     // the heap mutex
  UniqueHandle control_section;
  UniqueView control_view;

  HeapControl *control() const { return control_view.as<HeapControl>(); }
};

// The record behind a handle handed to callers; from Qcalloc.
struct SharedHeapHandle {
  uint32_t marker;  // HeapHandleMarker while live, FreedHandleMarker once closing has begun
  ListEntry link;   // membership in AttachedHandles
  HeapRecord *record;
  // 1 while the handle is open, plus one per thread inside LockHeap (or holding its lock) on it;
  // the last unpin frees the record and drops its reference on the HeapRecord.
  std::atomic<uint32_t> pins;
  VersionView staged;  // a newer version prepared for the next QSHgetbuffer
  VersionView in_use;  // the version whose address QSHgetbuffer returns
};
static_assert(offsetof(SharedHeapHandle, marker) == 0);

// ---- names and objects

// 1 for a name of 1 to 63 bytes without a backslash, else 0 (also for NULL and for a string that is
// not readable up to its terminator or its 64th byte); the name is read only as far as its pages
// are readable.
int ValidateHeapName(const char *name);
// Every global value other than 1 means the session namespace.
inline int32_t NormalizeGlobalFlag(int global) { return global == 1 ? 1 : 0; }

// Room for every name the heap builds: "Global\" + 63 bytes + "_CTRL" or "_63", and the terminator.
constexpr size_t kObjectNameBytes = 80;
struct ObjectName {
  char text[kObjectNameBytes];
};
// "[Global\]<name>_MTX", "[Global\]<name>_CTRL" and "[Global\]<name>_<slot>": the routines that name
// a heap's objects, for their creator and for every process that opens them.
ObjectName HeapMutexName(const char *name, int32_t global);
ObjectName ControlSectionName(const char *name, int32_t global);
ObjectName VersionSectionName(const char *name, int32_t global, int32_t slot);

// Heap mutex "[Global\]<name>_MTX", created or opened (not owned); a local heap's name gets the
// session prefix from the object layer where the system has namespaces.
HANDLE CreateHeapMutex(const char *name, int32_t global);
// Control section "[Global\]<name>_CTRL", created or opened; GetLastError() right after tells
// ERROR_ALREADY_EXISTS.
HANDLE CreateControlSection(const char *name, int32_t global);

// True when "<stem>_<slot>" can only name a file inside the directory it is put in: no path
// separators, no drive or stream colon, no control or wildcard character, not only dots, and no
// device name before a dot (CON.x_0 is the console on many systems).
bool IsSafeFileNameStem(const wchar_t *stem);
// Room for the temporary directory (260), the name, "_63" and the terminator.
constexpr size_t kBackingPathChars = MAX_PATH + kMaxHeapNameBytes + 8;
struct BackingPath {
  wchar_t text[kBackingPathChars];
};
// The temporary directory (empty when it cannot be read in 260 characters: the current directory)
// followed by "<name>_<slot>". False when the name is not a safe file name stem or cannot be
// converted: such a heap has no backing files, and nothing is ever created or deleted for it.
bool BackingFilePath(const char *name, int32_t slot, BackingPath *path);

// Seam for tests: replaces the temporary-directory query (nullptr restores the system's). The
// routine fills up to capacity characters and returns the length, as GetTempPathW does.
using TempPathQuery = DWORD(WINAPI *)(DWORD capacity, wchar_t *buffer);
void SetTempPathQueryForTest(TempPathQuery query);

// ---- handles and locking

// 1 when the handle is a readable, writable record carrying HeapHandleMarker; reading never faults.
int IsValidHeapHandle(const void *handle);

// The one guard of a held heap mutex. Acquire waits without time limit; an abandoned mutex (its
// holder died) counts as acquired and is reported by abandoned(), the control section is used as it
// stands. A guard made by LockHeap also holds a pin on its handle, dropped after the mutex is
// released. Move-only; releases on destruction.
class HeapMutexHold {
 public:
  HeapMutexHold() = default;
  // false with the system's last error when the wait failed.
  static HeapMutexHold Acquire(HANDLE mutex);
  HeapMutexHold(HeapMutexHold &&other) noexcept;
  HeapMutexHold &operator=(HeapMutexHold &&other) noexcept;
  HeapMutexHold(const HeapMutexHold &) = delete;
  HeapMutexHold &operator=(const HeapMutexHold &) = delete;
  ~HeapMutexHold() { reset(); }

  explicit operator bool() const { return mutex_ != nullptr; }
  bool abandoned() const { return abandoned_; }
  // Releases the mutex (if held), then the pin (if any).
  void reset();

 private:
  friend HeapMutexHold LockHeap(SharedHeapHandle *handle);
  HANDLE mutex_ = nullptr;
  bool abandoned_ = false;
  SharedHeapHandle *pinned_ = nullptr;
};

// The held heap mutex of a live handle; an empty guard (with ERROR_INVALID_HANDLE, or the wait's
// error) when the handle is not live, the wait failed, or the handle was closed while this thread
// waited.
HeapMutexHold LockHeap(SharedHeapHandle *handle);

// Seam for tests: called by LockHeap just before it waits for the heap mutex and right after it
// got it (nullptr: none).
enum class LockStage { kAboutToWait, kAcquired };
using LockHeapHook = void (*)(SharedHeapHandle *handle, LockStage stage);
void SetLockHeapHookForTest(LockHeapHook hook);

// Drops one pin; the last one frees the handle record and its reference on the HeapRecord. Called
// with no heap mutex held (it may take HeapListLock).
void UnpinHandle(SharedHeapHandle *handle);
// Drops a reference on a record; the last one unlists it and closes its objects (outside the list
// lock). Called with no heap mutex held.
void ReleaseHeapRecord(HeapRecord *record);

// A published slot read from the control section, kNoSlot for anything outside 0..63 (the section
// is writable by every process of the heap, so its content is not trusted as an index).
int32_t PublishedSlot(const HeapControl *control);

// ---- opening and publishing

enum class OpenMode { kOpenExisting, kOpenOrCreate };
// A new handle (one pin, its record referenced) and the held heap mutex; NULL with the last error
// set when the heap cannot be opened (then the mutex is not held).
SharedHeapHandle *OpenHeapControl(const char *name, int32_t global, OpenMode mode,
                                  int backing_requested, HeapMutexHold *hold);
// Lowest slot whose reference count is 0; kHeapSlotCount when all are taken.
int32_t FindFreeSlot(const SharedHeapHandle *handle);
// Heap mutex held, in-use view empty: 1 when a new version was published into the in-use view,
// else 0 with the last error set.
int PublishNewVersion(SharedHeapHandle *handle, uint32_t size);

// ---- reading and closing (heap mutex held where said)

// Creates or opens a paging-file section of that name and size and maps it whole; a new section is
// zero-filled. 1 on success with the view filled in (and *existed when given).
int OpenOrCreateSection(const char *name, uint32_t size, VersionView *view, bool *existed);
// Heap mutex held: maps the published version into the staged view unless it is already staged or
// in use. 0 when the published version's section turned out to be gone, else 1.
int StageCurrentVersion(SharedHeapHandle *handle);
// Heap mutex held: unmaps and closes the view and drops its reference.
void ReleaseVersionView(SharedHeapHandle *handle, VersionView *view);
// Heap mutex held: marks the handle closed (threads waiting in LockHeap on it fail their second
// test), releases both views and takes the handle out of the open-handle count. The caller then
// gives up the mutex and drops the handle's own pin.
void CloseHandleLocked(SharedHeapHandle *handle);

// ---- process-wide state

// Every shared heap handle this process holds, newest first, linked through SharedHeapHandle::link.
extern ListEntry AttachedHandles;
// Every HeapRecord of this process, linked through HeapRecord::link.
extern ListEntry HeapRecords;
// Guards AttachedHandles, HeapRecords and the records' references, and the watcher's state.
extern QelLockHandle HeapListLock;

// Called by the library's attach and detach work. At process exit (process_exit true) the system
// has already ended every other thread: nothing is waited for, entered or terminated.
void InitSharedHeapGlobals();
void ReleaseSharedHeapGlobals(bool process_exit);

// 1 on success; 0 when the watcher had to be started and could not be (the handle is then not
// listed). Called with no heap mutex held.
int LinkHandle(SharedHeapHandle *handle);
// 1 when the handle was listed and is now removed. Called with no heap mutex held.
int UnlinkHandle(SharedHeapHandle *handle);

// Seams for tests: the number of listed handles and records, the running watcher thread (NULL when
// none), and the wait the watcher makes between its passes (nullptr restores the system's).
uint32_t AttachedHandleCountForTest();
uint32_t HeapRecordCountForTest();
HANDLE WatcherThreadForTest();
using WatcherWait = DWORD (*)(HANDLE stop_event, DWORD timeout_ms);
void SetWatcherWaitForTest(WatcherWait wait);

}  // namespace qel
