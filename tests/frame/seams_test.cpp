// The test seams of the static library (frame/seams.h) themselves: the counts the leak checks rely
// on, which allocation fails, and the hooks.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <thread>

#include "frame/seams.h"
#include "qel_locks.h"
#include "qel_memory.h"

namespace {

using qel::seam::CountLiveBlocks;
using qel::seam::LiveBlocks;

// Tests that every way of making and releasing a block moves the live counts by one, and that
// QfreeX of a range already released (a failure) does not.
TEST(Seams, LiveBlocksFollowEveryAllocationRoutine) {
  const LiveBlocks start = CountLiveBlocks();
  auto expect = [&](int32_t heap, int32_t pages, const char *after) {
    EXPECT_EQ(CountLiveBlocks(), (LiveBlocks{start.heap + heap, start.pages + pages})) << after;
  };
  void *a = Qmalloc(8, 0);
  void *b = Qcalloc(2, 8, 0);
  char *c = Qstrdup("x");
  expect(3, 0, "malloc, calloc, strdup");
  void *d = Qrealloc(nullptr, 16);
  expect(4, 0, "realloc from NULL");
  d = Qrealloc(d, 4096);
  expect(4, 0, "realloc of a block");
  EXPECT_EQ(Qrealloc(d, 0), nullptr);
  expect(3, 0, "realloc to 0 releases");
  QSafeFree(&a);
  Qfree(b);
  Qfree(c);
  Qfree(nullptr);
  expect(0, 0, "frees");
  void *pages = QcallocX(2, 4096);
  expect(0, 1, "pages");
  EXPECT_NE(QfreeX(pages), 0);
  EXPECT_EQ(QfreeX(pages), 0);
  expect(0, 0, "pages released once");
}

// Tests that exactly the n-th allocation of the arming thread fails, as a real failure would (errno
// or the last-error value set), once; that another thread's allocations neither fail nor count
// unless every thread is asked for; and that the report says whether the failure came.
TEST(Seams, TheNthAllocationFailsOnce) {
  qel::seam::FailNthAllocation(3);
  void *first = Qmalloc(8, 0);
  void *other = nullptr;
  std::thread([&] { other = Qmalloc(8, 0); }).join();
  void *second = Qcalloc(1, 8, 0);
  errno = 0;
  EXPECT_EQ(Qmalloc(8, 0), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  void *after = Qmalloc(8, 0);
  EXPECT_TRUE(qel::seam::StopFailingAllocations());
  EXPECT_FALSE(qel::seam::StopFailingAllocations());
  for (void *block : {first, other, second, after}) {
    EXPECT_NE(block, nullptr);
    Qfree(block);
  }

  qel::seam::FailNthAllocation(1, qel::seam::Threads::kAny);
  void *from_other = reinterpret_cast<void *>(1);
  std::thread([&] { from_other = QmallocX(4096, 0); }).join();
  EXPECT_EQ(from_other, nullptr);
  EXPECT_TRUE(qel::seam::StopFailingAllocations());

  QelLockHandle lock = nullptr;
  qel::seam::FailNthAllocation(2);
  QInitializeCriticalSection(&lock);
  EXPECT_FALSE(qel::seam::StopFailingAllocations()) << "one allocation, the second never came";
  EXPECT_NE(lock, nullptr);
  QDeleteCriticalSection(&lock);
}

// Tests that the allocation hook runs at every allocation (failed ones included) and the exchange
// hook inside QInterlockedExchange64, after the old value was read and before the new one lands.
TEST(Seams, HooksRunWhereTheySay) {
  int allocations = 0;
  const qel::seam::Hook count{[](void *n) { ++*static_cast<int *>(n); }, &allocations};
  qel::seam::SetAllocationHook(&count);
  qel::seam::FailNthAllocation(1);
  EXPECT_EQ(Qmalloc(8, 0), nullptr);
  qel::seam::StopFailingAllocations();
  Qfree(Qstrdup("abc"));
  qel::seam::SetAllocationHook(nullptr);
  Qfree(Qmalloc(8, 0));
  EXPECT_EQ(allocations, 2);

  volatile int64_t target = 5;
  struct Seen {
    volatile int64_t *target;
    int64_t during;
  } seen{&target, 0};
  const qel::seam::Hook observe{[](void *s) {
                                  auto *seen = static_cast<Seen *>(s);
                                  seen->during = *seen->target;
                                },
                                &seen};
  qel::seam::SetExchange64Hook(&observe);
  EXPECT_EQ(QInterlockedExchange64(&target, 9), 5);
  qel::seam::SetExchange64Hook(nullptr);
  EXPECT_EQ(seen.during, 5);
  EXPECT_EQ(target, 9);
}

}  // namespace
