// The static library's flavour of the seams (the DLL links no_seams.cpp): the allocation routines
// pass the allocation seam, and the exchange's window calls the test's hook.
#include <windows.h>

#include <atomic>
#include <cerrno>

#include "frame/allocation.h"
#include "frame/seams.h"
#include "qel_memory.h"

namespace qel::seam {
namespace {

enum class Pool { kHeap, kVirtual };

std::atomic<int32_t> live_heap{0};
std::atomic<int32_t> live_pages{0};

// The armed failure: allocations still to go before the one that fails (0: disarmed), and whose.
std::atomic<uint32_t> remaining{0};
std::atomic<DWORD> armed_thread{0};
std::atomic<bool> any_thread{false};
std::atomic<bool> injected{false};

std::atomic<const Hook *> allocation_hook{nullptr};
std::atomic<const Hook *> exchange64_hook{nullptr};

void CallHook(const std::atomic<const Hook *> &slot) {
  if (const Hook *hook = slot.load(std::memory_order_acquire)) hook->call(hook->context);
}

// Counts this allocation down; true when it is the one to fail.
bool TakeArmedFailure() {
  if (remaining.load(std::memory_order_acquire) == 0) return false;
  if (!any_thread.load() && armed_thread.load() != GetCurrentThreadId()) return false;
  uint32_t left = remaining.load();
  while (left != 0 && !remaining.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 1) return false;
  injected.store(true);
  return true;
}

std::atomic<int32_t> &Live(Pool pool) { return pool == Pool::kHeap ? live_heap : live_pages; }

// Before every allocation: false when a test made this one fail, which then looks like a real
// failure (errno for the heap, the last-error value for pages).
bool AllocationMayProceed(Pool pool) {
  CallHook(allocation_hook);
  if (!TakeArmedFailure()) return true;
  if (pool == Pool::kHeap) errno = ENOMEM;
  else SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return false;
}

void *Counted(void *block, Pool pool) {
  if (block != nullptr) Live(pool).fetch_add(1);
  return block;
}

}  // namespace

void Exchange64Window() { CallHook(exchange64_hook); }

LiveBlocks CountLiveBlocks() { return LiveBlocks{live_heap.load(), live_pages.load()}; }

void FailNthAllocation(uint32_t n, Threads threads) {
  remaining.store(0);
  injected.store(false);
  armed_thread.store(GetCurrentThreadId());
  any_thread.store(threads == Threads::kAny);
  remaining.store(n);
}

bool StopFailingAllocations() {
  remaining.store(0);
  return injected.exchange(false);
}

void SetAllocationHook(const Hook *hook) { allocation_hook.store(hook, std::memory_order_release); }

void SetExchange64Hook(const Hook *hook) { exchange64_hook.store(hook, std::memory_order_release); }

}  // namespace qel::seam

using namespace qel::allocation;
using qel::seam::AllocationMayProceed;
using qel::seam::Counted;
using qel::seam::Live;
using qel::seam::Pool;

QEL_API(void *) Qmalloc(uint32_t size, uint32_t) {
  if (!AllocationMayProceed(Pool::kHeap)) return nullptr;
  return Counted(HeapBlock(size), Pool::kHeap);
}

QEL_API(void *) Qcalloc(uint32_t count, uint32_t size, uint32_t) {
  if (!AllocationMayProceed(Pool::kHeap)) return nullptr;
  return Counted(ZeroedHeapBlock(count, size), Pool::kHeap);
}

QEL_API(void *) Qrealloc(void *block, uint32_t size) {
  if (block == nullptr) return Qmalloc(size, 0);
  if (size == 0) {  // a release, not an allocation
    Live(Pool::kHeap).fetch_sub(1);
    return ResizedHeapBlock(block, 0);
  }
  // A failed reallocation leaves the old block as it was.
  if (!AllocationMayProceed(Pool::kHeap)) return nullptr;
  return ResizedHeapBlock(block, size);
}

QEL_API(void) Qfree(void *block) {
  if (block != nullptr) Live(Pool::kHeap).fetch_sub(1);
  ReleaseHeapBlock(block);
}

QEL_API(void *) QmallocX(uint32_t size, uint32_t) {
  if (!AllocationMayProceed(Pool::kVirtual)) return nullptr;
  return Counted(Pages(size), Pool::kVirtual);
}

QEL_API(int) QfreeX(void *base) {
  if (!ReleasePages(base)) return 0;
  Live(Pool::kVirtual).fetch_sub(1);
  return 1;
}
