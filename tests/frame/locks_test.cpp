#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "frame/frame_internal.h"
#include "frame/seams.h"
#include "qel_locks.h"
#include "support/rendezvous.h"

namespace {

// Tests the slot protocol: create fills the slot, the handle nests on one thread, delete empties the
// slot, and deleting an empty slot or a NULL address is harmless.
TEST(Locks, SlotLifecycle) {
  QelLockHandle slot = nullptr;
  QInitializeCriticalSection(&slot);
  ASSERT_NE(slot, nullptr);
  QEnterCriticalSection(slot);
  QEnterCriticalSection(slot);
  QLeaveCriticalSection(slot);
  QLeaveCriticalSection(slot);
  QDeleteCriticalSection(&slot);
  EXPECT_EQ(slot, nullptr);
  QDeleteCriticalSection(&slot);
  QDeleteCriticalSection(nullptr);
  QInitializeCriticalSection(nullptr);
}

// Tests that the lock excludes other threads (a plain counter stays exact).
TEST(Locks, ExcludesOtherThreads) {
  QelLockHandle lock = nullptr;
  QInitializeCriticalSection(&lock);
  ASSERT_NE(lock, nullptr);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        QEnterCriticalSection(lock);
        counter = counter + 1;
        QLeaveCriticalSection(lock);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  QDeleteCriticalSection(&lock);
}

// Tests the 32-bit interlocked wrappers' results, including a failed compare-exchange.
TEST(Interlocked, ThirtyTwoBitResults) {
  volatile int32_t v = 5;
  EXPECT_EQ(QInterlockedIncrement(&v), 6);
  EXPECT_EQ(QInterlockedDecrement(&v), 5);
  EXPECT_EQ(QInterlockedExchange(&v, -7), 5);
  EXPECT_EQ(v, -7);
  EXPECT_EQ(QInterlockedCompareExchange(&v, 9, 100), -7);  // comparand differs: unchanged
  EXPECT_EQ(v, -7);
  EXPECT_EQ(QInterlockedCompareExchange(&v, 9, -7), -7);
  EXPECT_EQ(v, 9);
  v = INT32_MAX;
  EXPECT_EQ(QInterlockedIncrement(&v), INT32_MIN);
}

// Tests that the 64-bit exchange returns and stores whole values (both words, in place).
TEST(Interlocked, Exchange64WholeValues) {
  volatile int64_t v = 0x0123456789ABCDEFLL;
  EXPECT_EQ(QInterlockedExchange64(&v, static_cast<int64_t>(0xFEDCBA9876543210ULL)),
            0x0123456789ABCDEFLL);
  EXPECT_EQ(static_cast<uint64_t>(v), 0xFEDCBA9876543210ULL);
  auto *words = reinterpret_cast<volatile uint32_t *>(&v);
  EXPECT_EQ(words[0], 0x76543210u);  // little-endian: lower word at the lower address
  EXPECT_EQ(words[1], 0xFEDCBA98u);
}

// Tests that threads hammering one variable with QInterlockedExchange64 never observe or leave a
// value whose two words come from different calls.
TEST(Interlocked, Exchange64NeverTorn) {
  volatile int64_t v = 0;
  auto pattern = [](uint32_t k) { return static_cast<int64_t>((static_cast<uint64_t>(k) << 32) | (~k)); };
  auto consistent = [](int64_t x) {
    const auto u = static_cast<uint64_t>(x);
    return x == 0 || static_cast<uint32_t>(u) == static_cast<uint32_t>(~static_cast<uint32_t>(u >> 32));
  };
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 50000; ++i) {
        const int64_t old = QInterlockedExchange64(&v, pattern(t * 1000003u + i));
        if (!consistent(old)) torn = true;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_TRUE(consistent(v));
}

// A value whose two words belong together: upper word k, lower word ~k.
int64_t Paired(uint32_t k) { return static_cast<int64_t>((static_cast<uint64_t>(k) << 32) | ~k); }

// Tests that racing exchanges hand every value back exactly once, none torn: each of four threads
// exchanges its own value into one variable while the exchange's window (the old value read, the new
// one not yet written: a seam of the static library) parks them until all have arrived. Under the
// lock they pass it one at a time and the values form one chain; without the lock they would all read
// the same old value.
TEST(Interlocked, Exchange64HandsEveryValueBackOnce) {
  constexpr int kThreads = 4;
  for (uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    qeltest::Rendezvous rendezvous(kThreads, 200);
    const qel::seam::Hook park{&qeltest::Rendezvous::ArriveAt, &rendezvous};
    const uint32_t base = round * 100;
    volatile int64_t target = Paired(base);
    std::vector<int64_t> returned(kThreads);
    const HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ASSERT_EQ(WaitForSingleObject(start, 30000), WAIT_OBJECT_0);
        returned[t] = QInterlockedExchange64(&target, Paired(base + 1 + t));
      });
    }
    qel::seam::SetExchange64Hook(&park);
    SetEvent(start);
    for (std::thread &thread : threads) thread.join();
    qel::seam::SetExchange64Hook(nullptr);
    CloseHandle(start);

    std::multiset<int64_t> seen(returned.begin(), returned.end());
    seen.insert(static_cast<int64_t>(target));
    std::multiset<int64_t> written;
    for (uint32_t k = 0; k <= kThreads; ++k) written.insert(Paired(base + k));
    EXPECT_EQ(seen, written) << "a value came back twice or never";
    EXPECT_EQ(rendezvous.most_inside(), 1) << "threads met inside the locked window";
  }
}

// Tests that the process-wide locks exist while the library is attached, are deleted on detach and
// come back on the next attach (load, unload, load again in one process).
TEST(ProcessState, AttachDetachAttach) {
  ASSERT_TRUE(qel::LibraryIsInitialized());
  EXPECT_NE(qel::Exchange64Lock, nullptr);
  EXPECT_NE(qel::SecurityAttrLock, nullptr);
  qel::LibraryAttach();  // a second attach changes nothing
  EXPECT_TRUE(qel::LibraryIsInitialized());

  qel::LibraryDetach();
  EXPECT_FALSE(qel::LibraryIsInitialized());
  EXPECT_EQ(qel::Exchange64Lock, nullptr);
  EXPECT_EQ(qel::SecurityAttrLock, nullptr);
  qel::LibraryDetach();  // detach while not attached: nothing

  qel::LibraryAttach();
  ASSERT_NE(qel::Exchange64Lock, nullptr);
  ASSERT_NE(qel::SecurityAttrLock, nullptr);
  volatile int64_t v = 1;
  EXPECT_EQ(QInterlockedExchange64(&v, 2), 1);
  QEnterCriticalSection(qel::SecurityAttrLock);
  QLeaveCriticalSection(qel::SecurityAttrLock);
}

}  // namespace

namespace {

// Tests that a process lock standing on its static fallback is deleted without being handed to the
// heap (the fallback slot set up by hand, and made by CreateProcessLock when the allocation seam
// fails its block), and that a normally created one is released and emptied.
TEST(ProcessState, ProcessLockFallbackIsNeverFreed) {
  CRITICAL_SECTION fallback;
  InitializeCriticalSection(&fallback);
  QelLockHandle slot = &fallback;
  QEnterCriticalSection(slot);
  QLeaveCriticalSection(slot);
  qel::DeleteProcessLock(&slot, &fallback);
  EXPECT_EQ(slot, nullptr);

  CRITICAL_SECTION unused;
  qel::CreateProcessLock(&slot, &unused);
  ASSERT_NE(slot, nullptr);
  EXPECT_NE(slot, &unused);  // the heap gave one
  QEnterCriticalSection(slot);
  QLeaveCriticalSection(slot);
  qel::DeleteProcessLock(&slot, &unused);
  EXPECT_EQ(slot, nullptr);

  const qel::seam::LiveBlocks blocks = qel::seam::CountLiveBlocks();
  qel::seam::FailNthAllocation(1);
  qel::CreateProcessLock(&slot, &fallback);
  EXPECT_TRUE(qel::seam::StopFailingAllocations());
  ASSERT_EQ(slot, &fallback);
  QEnterCriticalSection(slot);
  QLeaveCriticalSection(slot);
  qel::DeleteProcessLock(&slot, &fallback);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(qel::seam::CountLiveBlocks(), blocks) << "the fallback went to the heap";
}

}  // namespace
