// Test seams of the library: the allocation seam (make the n-th allocation fail, count the blocks
// alive) and the window of QInterlockedExchange64.
//
// The library calls the three hooks below at fixed points. Their definitions are a link-time
// choice: the static library that the tests link gets frame/seams/test_seams.cpp, where a test can
// switch them; the DLL gets frame/seams/no_seams.cpp, where they do nothing (every allocation
// proceeds, nothing is counted, no window). The control functions exist only in the static
// library, so nothing linked with the DLL can reach them.
#pragma once

#include <cstdint>

namespace qel::seam {

// Where a block comes from: the runtime heap (Qmalloc, Qcalloc, Qrealloc and everything built on
// them) or virtual memory (QmallocX, QcallocX).
enum class Pool : uint32_t { kHeap = 0, kVirtual = 1 };

// ---- hooks the library calls

// Called by every allocation routine before it allocates; false when a test made this allocation
// fail. The routine then reports failure as a real one would, without allocating (the seam has set
// errno to ENOMEM for the heap, the last-error value to ERROR_NOT_ENOUGH_MEMORY for pages).
bool AllocationMayProceed(Pool pool);
// Counts blocks made (+1) and released (-1), for the tests' leak checks.
void CountBlocks(Pool pool, int32_t delta);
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
  int32_t heap;
  int32_t pages;
  bool operator==(const LiveBlocks &) const = default;
};

// Blocks made and not yet released, by pool, since the process started.
LiveBlocks CountLiveBlocks();

enum class Threads { kCalling, kAny };
// From now on, the n-th allocation (n >= 1) fails, counting the calling thread's allocations only
// (kCalling) or every thread's (kAny); one failure, then the seam is disarmed. n = 0 disarms.
void FailNthAllocation(uint32_t n, Threads threads = Threads::kCalling);
// Disarms; true when the armed failure was injected since FailNthAllocation.
bool StopFailingAllocations();

// Installs (NULL: removes) the routine called at every allocation, on any thread, before the
// failure decision; and the one called in QInterlockedExchange64's window. The Hook must outlive
// its installation.
void SetAllocationHook(const Hook *hook);
void SetExchange64Hook(const Hook *hook);

}  // namespace qel::seam
