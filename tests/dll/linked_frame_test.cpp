// The frame's exports called through the import library, as a product module calls them.
#include <gtest/gtest.h>
#include <windows.h>

#include "qelalloc.h"

namespace {

// Tests that MsTime crosses the DLL boundary by value, upper word first, in both directions.
TEST(LinkedFrame, MsTimeByValueAcrossTheBoundary) {
  const MsTime earlier{0, 0xFFFFFFFF};
  const MsTime later{1, 0};
  const MsTime d = DiffMsTime(earlier, later);
  EXPECT_EQ(d.high, 0u);
  EXPECT_EQ(d.low, 1u);
  const MsTime now = GetMsTime();
  EXPECT_GT(now.high, 0u);  // milliseconds since 1601 exceed 2^32 by far
}

// Tests that the frame's exports refuse bad input with their failure values instead of crashing.
TEST(LinkedFrame, BadInput) {
  EXPECT_EQ(Qstrdup(nullptr), nullptr);
  EXPECT_EQ(Qwcsdup(nullptr), nullptr);
  QSafeFree(nullptr);
  void *empty = nullptr;
  QSafeFree(&empty);
  Qfree(nullptr);
  EXPECT_EQ(QfreeX(nullptr), 0);
  int stack_value = 0;
  EXPECT_EQ(QfreeX(&stack_value), 0);  // not a virtual allocation
  EXPECT_EQ(QcallocX(0x10000, 0x10001), nullptr);
  QInitializeCriticalSection(nullptr);
  QDeleteCriticalSection(nullptr);
  QelLockHandle slot = nullptr;
  QDeleteCriticalSection(&slot);
  EXPECT_EQ(slot, nullptr);
}

// Tests the allocation pair across the boundary: memory from the DLL's Qmalloc is freed by Qfree.
TEST(LinkedFrame, AllocationPairs) {
  char *copy = Qstrdup("abc");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "abc");
  QSafeFree(reinterpret_cast<void **>(&copy));
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(GetAllocVersion(), 2u);
}

}  // namespace
