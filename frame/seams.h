// Test seams of the library: the allocation seam (make the n-th allocation fail, count the blocks
// alive) and the window of QInterlockedExchange64.
//
// Both are a link-time choice, the rest of the library's code being the same objects in every
// flavour. The static library that the tests link gets frame/seams/test_seams.cpp: its allocation
// routines (Qmalloc, Qcalloc, Qrealloc, Qfree, QmallocX, QfreeX, and so everything built on them:
// the string duplicates, the lock handles, name conversion and decoration, the containers' records)
// pass the seam, and its exchange window calls a test's hook. The DLL gets frame/seams/no_seams.cpp:
// the allocation routines are the bare system calls (frame/allocation.h) and the window is empty.
// The control functions below exist only in the static library, so nothing linked with the DLL can
// reach them.
#pragma once

#include <cstdint>

namespace qel::seam {

// Called by QInterlockedExchange64 under its lock, between reading the old value and writing the
// new one: the window a missing lock would leave open to other threads.
void Exchange64Window();

// ---- control: static library only

// A test routine and its argument, called at a hook.
struct Hook {
  void (*call)(void *context);
  void *context;
};

struct LiveBlocks {
  int32_t heap;   // from Qmalloc, Qcalloc, Qrealloc
  int32_t pages;  // from QmallocX, QcallocX
  bool operator==(const LiveBlocks &) const = default;
};

// Blocks made and not yet released, by kind, since the process started.
LiveBlocks CountLiveBlocks();

enum class Threads { kCalling, kAny };
// From now on, the n-th allocation (n >= 1) fails, counting the calling thread's allocations only
// (kCalling) or every thread's (kAny); one failure, then the seam is disarmed. n = 0 disarms. A failed
// allocation looks like a real one: NULL, with errno ENOMEM (heap) or the last-error value
// ERROR_NOT_ENOUGH_MEMORY (pages).
void FailNthAllocation(uint32_t n, Threads threads = Threads::kCalling);
// Disarms; true when the armed failure was injected since FailNthAllocation.
bool StopFailingAllocations();

// Installs (NULL: removes) the routine called at every allocation, on any thread, before the
// failure decision; and the one called in QInterlockedExchange64's window. The Hook must outlive
// its installation.
void SetAllocationHook(const Hook *hook);
void SetExchange64Hook(const Hook *hook);

}  // namespace qel::seam
