// The switchable seams, linked into the static library only (the DLL links no_seams.cpp).
#include <windows.h>

#include <atomic>
#include <cerrno>

#include "frame/seams.h"

namespace qel::seam {
namespace {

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

}  // namespace

bool AllocationMayProceed(Pool pool) {
  CallHook(allocation_hook);
  if (!TakeArmedFailure()) return true;
  // What a real failure leaves behind.
  if (pool == Pool::kHeap) errno = ENOMEM;
  else SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return false;
}

void CountBlocks(Pool pool, int32_t delta) {
  (pool == Pool::kHeap ? live_heap : live_pages).fetch_add(delta);
}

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
