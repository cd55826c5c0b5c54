// Shared heap internals: the records shared with other processes, the process-local handle record,
// and the routines the opening, reading and watcher code share.
//
// Locking protocol: every read or write of a HeapControl and every change to a handle's views happens
// while the heap mutex is held. HeapListLock is taken before any heap mutex and never while one is
// held; the watcher takes heap mutexes only while it holds HeapListLock.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "qel_list.h"
#include "qel_locks.h"
#include "qel_sharedheap.h"

namespace qel {

// ---- layouts

constexpr int kHeapSlotCount = 64;
constexpr int32_t kNoSlot = -1;
constexpr size_t kMaxHeapNameBytes = 63;  // without the terminator

constexpr uint32_t HeapHandleMarker = 0x12345678u;
constexpr uint32_t FreedHandleMarker = 0xCCCCCCCCu;

// The content of the control section "<name>_CTRL", mapped by every process of the heap. A contract
// with processes built from other code: 524 bytes, little-endian, every field 32 bits.
struct HeapControl {
  int32_t published_slot;                     // newest version, kNoSlot when there is none
  uint32_t backing_flag;                      // 1: versions live in backing files
  uint32_t open_handle_count;                 // handles in all processes that map this section
  uint32_t reference_counts[kHeapSlotCount];  // views (staged or in use) holding each slot
  uint32_t sizes[kHeapSlotCount];             // bytes of each slot's version, 0 when free
};
static_assert(sizeof(HeapControl) == 524, "HeapControl is 524 bytes");
static_assert(offsetof(HeapControl, published_slot) == 0);
static_assert(offsetof(HeapControl, backing_flag) == 4);
static_assert(offsetof(HeapControl, open_handle_count) == 8);
static_assert(offsetof(HeapControl, reference_counts) == 12);
static_assert(offsetof(HeapControl, sizes) == 268);

// One mapped version of a handle. Empty: slot kNoSlot, section NULL, address NULL, file
// INVALID_HANDLE_VALUE, size 0.
struct VersionView {
  int32_t slot;
  HANDLE section;
  void *address;
  HANDLE backing_file;
  uint32_t size;
};
static_assert(sizeof(VersionView) == 20);

// The record behind a handle handed to callers; allocated zero-filled with Qcalloc.
struct SharedHeapHandle {
  uint32_t marker;  // HeapHandleMarker while live, FreedHandleMarker once closing has begun
  ListEntry link;   // membership in AttachedHandles
  char name[kMaxHeapNameBytes + 1];
  HANDLE control_section;
  HANDLE mutex;
  HeapControl *control;
  int32_t global;       // 0 or 1
  VersionView staged;   // a newer version prepared for the next QSHgetbuffer
  VersionView in_use;   // the version whose address QSHgetbuffer returns
};
static_assert(offsetof(SharedHeapHandle, marker) == 0);
static_assert(offsetof(SharedHeapHandle, link) == 4);
static_assert(offsetof(SharedHeapHandle, name) == 12);
static_assert(offsetof(SharedHeapHandle, control_section) == 76);
static_assert(offsetof(SharedHeapHandle, staged) == 92);
static_assert(offsetof(SharedHeapHandle, in_use) == 112);

// ---- names and objects

// 1 for a name of 1 to 63 bytes without a backslash, else 0 (also for NULL).
int ValidateHeapName(const char *name);
// Every global value other than 1 means the session namespace.
inline int32_t NormalizeGlobalFlag(int global) { return global == 1 ? 1 : 0; }

// Heap mutex "<name>_MTX", created or opened (not owned) in the namespace of the global flag.
HANDLE CreateHeapMutex(const char *name, int32_t global);
// Control section "[Global\]<name>_CTRL", created or opened; GetLastError() right after tells
// ERROR_ALREADY_EXISTS.
HANDLE CreateControlSection(const char *name, int32_t global);

// Room for every name the heap builds: "Global\" + 63 bytes + "_CTRL" or "_63", and the terminator.
constexpr size_t kObjectNameBytes = 80;
struct ObjectName {
  char text[kObjectNameBytes];
};
// "<name>_<slot>" or "Global\<name>_<slot>": the one routine that names a version's section, for its
// creator and for every process that opens it.
ObjectName VersionSectionName(const char *name, int32_t global, int32_t slot);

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
// 1 when the caller now holds the heap mutex of a live handle (an abandoned mutex counts as
// acquired); 0 otherwise.
int LockHeap(SharedHeapHandle *handle);
void UnlockHeap(SharedHeapHandle *handle);
void SafeReleaseMutex(HANDLE mutex);
// Waits for a heap mutex without time limit; true for a signalled or abandoned result.
bool AcquireHeapMutex(HANDLE mutex);

// A published slot read from the control section, kNoSlot for anything outside 0..63 (the section
// is writable by every process of the heap, so its content is not trusted as an index).
int32_t PublishedSlot(const HeapControl *control);

// ---- opening and publishing

enum class OpenMode { kOpenExisting, kOpenOrCreate };
// A new handle whose heap mutex the calling thread holds, or NULL (then the mutex is not held).
SharedHeapHandle *OpenHeapControl(const char *name, int32_t global, OpenMode mode, int backing_requested);
// Lowest slot whose reference count is 0; kHeapSlotCount when all are taken.
int32_t FindFreeSlot(const SharedHeapHandle *handle);
// Heap mutex held, in-use view empty: 1 when a new version was published into the in-use view.
int PublishNewVersion(SharedHeapHandle *handle, uint32_t size);

// ---- reading and closing (heap mutex held where said)

// Creates or opens a paging-file section of that name and size and maps it whole; a new section is
// zero-filled. 1 on success with *section, *address (and *existed when given) filled in.
int OpenOrCreateSection(const char *name, uint32_t size, HANDLE *section, void **address,
                        bool *existed);
// Heap mutex held: maps the published version into the staged view unless it is already staged or
// in use. 0 when the published version's section turned out to be gone, else 1.
int StageCurrentVersion(SharedHeapHandle *handle);
// Heap mutex held: unmaps and closes the view and drops its reference.
void ReleaseVersionView(SharedHeapHandle *handle, VersionView *view);
inline void SetEmptyView(VersionView *view) {
  *view = VersionView{kNoSlot, nullptr, nullptr, INVALID_HANDLE_VALUE, 0};
}

// ---- process-wide state

// Every shared heap handle this process holds, newest first, linked through SharedHeapHandle::link.
extern ListEntry AttachedHandles;
// Guards AttachedHandles, its count and the watcher's thread and stop event.
extern QelLockHandle HeapListLock;

// Called by the library's attach and detach work.
void InitSharedHeapGlobals();
void ReleaseSharedHeapGlobals();

// 1 on success; 0 when the watcher had to be started and could not be (the handle is then not
// listed). Called with no heap mutex held.
int LinkHandle(SharedHeapHandle *handle);
// 1 when the handle was listed and is now removed. Called with no heap mutex held.
int UnlinkHandle(SharedHeapHandle *handle);
// Stages the newest version into every listed handle (the watcher's periodic work).
void RefreshAllHandles();

// Seams for tests: the number of listed handles and the running watcher thread (NULL when none).
uint32_t AttachedHandleCountForTest();
HANDLE WatcherThreadForTest();

}  // namespace qel
