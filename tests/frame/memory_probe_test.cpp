// Probing caller memory: ranges and strings that end in pages a read would fault on.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "frame/memory_probe.h"
#include "support/test_pages.h"

namespace {

using qeltest::TestPages;

// Tests that ranges are accepted only when every byte can be accessed the way asked, including
// ranges that straddle into a no-access, guard, read-only or reserved page, and that a guard page
// stays armed.
TEST(MemoryProbe, RangesStraddlingIntoFaultingPages) {
  TestPages pages;
  struct Case {
    const void *address;
    size_t bytes;
    bool readable, writable;
  } cases[] = {
      {pages.page(TestPages::kReadWrite), pages.size(), true, true},
      {pages.page(TestPages::kNoAccess) - 1, 2, false, false},
      {pages.page(TestPages::kGuard), 1, false, false},
      {pages.page(TestPages::kReadOnly), pages.size(), true, false},
      {pages.page(TestPages::kReadOnly) - 1, 2, false, false},  // no-access/guard page before it
      {pages.page(TestPages::kReserved) - 1, 2, false, false},
      {nullptr, 1, false, false},
      {pages.page(TestPages::kReadWrite), 0, false, false},
      {reinterpret_cast<void *>(0xFFFFFFF0u), 0x20, false, false},  // wraps around
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qel::IsReadableMemory(c.address, c.bytes), c.readable) << c.address;
    EXPECT_EQ(qel::IsWritableMemory(c.address, c.bytes), c.writable) << c.address;
  }
  EXPECT_TRUE(pages.GuardStillArmed());
}

// Tests that a string's length is read up to its terminator or the limit, and that a string running
// into a page that would fault is reported unreadable instead of read, narrow and wide.
TEST(MemoryProbe, StringLengthStopsBeforeFaultingPages) {
  TestPages pages;
  char *end = pages.page(TestPages::kNoAccess);  // the first byte that would fault
  std::memset(pages.page(0), 'x', pages.size());
  end[-1] = '\0';
  EXPECT_EQ(qel::ProbeStringLength(end - 1, 10), 0u);
  end[-4] = '\0';
  EXPECT_EQ(qel::ProbeStringLength(end - 7, 10), 3u);
  EXPECT_EQ(qel::ProbeStringLength(end - 7, 3), 3u) << "a terminator right at the limit";
  EXPECT_EQ(qel::ProbeStringLength(end - 7, 2), qel::kStringTooLong);
  end[-1] = 'x';
  EXPECT_EQ(qel::ProbeStringLength(end - 3, 10), qel::kStringUnreadable) << "no terminator before the page";
  EXPECT_EQ(qel::ProbeStringLength(end - 3, 2), qel::kStringTooLong) << "the limit comes first";
  EXPECT_EQ(qel::ProbeStringLength(static_cast<const char *>(nullptr), 10), qel::kStringUnreadable);
  EXPECT_EQ(qel::ProbeStringLength(pages.page(TestPages::kGuard), 10), qel::kStringUnreadable);
  EXPECT_TRUE(pages.GuardStillArmed());

  auto *wide_end = reinterpret_cast<wchar_t *>(end);
  wide_end[-1] = L'\0';
  wide_end[-2] = L'a';
  EXPECT_EQ(qel::ProbeStringLength(wide_end - 2, 10), 1u);
  wide_end[-1] = L'b';
  EXPECT_EQ(qel::ProbeStringLength(wide_end - 2, 10), qel::kStringUnreadable);
  EXPECT_EQ(qel::ProbeStringLength(static_cast<const wchar_t *>(nullptr), 10), qel::kStringUnreadable);
}

// Tests that only committed memory the processor may execute passes for a routine: the library's own
// code does; data, read-only, guard, no-access and reserved pages do not, and the guard stays armed.
TEST(MemoryProbe, ExecutableOnlyForCode) {
  TestPages pages;
  EXPECT_TRUE(qel::IsExecutableMemory(reinterpret_cast<const void *>(&qel::IsExecutableMemory)));
  for (int index : {TestPages::kReadWrite, TestPages::kNoAccess, TestPages::kGuard, TestPages::kReadOnly,
                    TestPages::kReserved}) {
    EXPECT_FALSE(qel::IsExecutableMemory(pages.page(index))) << "page " << index;
  }
  EXPECT_FALSE(qel::IsExecutableMemory(nullptr));
  EXPECT_TRUE(pages.GuardStillArmed());
}

// Tests that a record passes only when aligned for its type and accessible as a whole.
TEST(MemoryProbe, RecordsAlignedAndWhole) {
  TestPages pages;
  struct Record {
    void *first, *second;
  };
  char *end = pages.page(TestPages::kNoAccess);
  const auto *last = reinterpret_cast<const Record *>(end - sizeof(Record));
  EXPECT_TRUE(qel::IsReadableRecord(last));
  EXPECT_TRUE(qel::IsWritableRecord(last));
  EXPECT_FALSE(qel::IsReadableRecord(reinterpret_cast<const Record *>(end - sizeof(Record) / 2)))
      << "runs into the no-access page";
  EXPECT_FALSE(qel::IsReadableRecord(reinterpret_cast<const Record *>(pages.page(0) + 1)))
      << "misaligned";
  const auto *read_only = reinterpret_cast<const Record *>(pages.page(TestPages::kReadOnly));
  EXPECT_TRUE(qel::IsReadableRecord(read_only));
  EXPECT_FALSE(qel::IsWritableRecord(read_only));
  EXPECT_FALSE(qel::IsReadableRecord(static_cast<const Record *>(nullptr)));
}

// Tests that a record within one page, which the record and output probes prove by a single inline
// touch once the touch handler is in place, gets the page query's answer on every kind of page, and
// that the guard page stays armed.
TEST(MemoryProbe, OnePageRecordsAnswerAsTheRangeProbes) {
  TestPages pages;
  struct Record {
    uint32_t words[4];
  };
  struct Case {
    int page;
    bool readable, writable;
  } cases[] = {
      {TestPages::kReadWrite, true, true}, {TestPages::kNoAccess, false, false},
      {TestPages::kGuard, false, false},   {TestPages::kReadOnly, true, false},
      {TestPages::kReserved, false, false},
  };
  // The first probe of the process puts the handler in place; every record below is then touched.
  EXPECT_TRUE(qel::IsReadableMemory(pages.page(TestPages::kReadWrite), 1));
  for (const Case &c : cases) {
    for (size_t offset : {size_t{0}, pages.size() - sizeof(Record)}) {
      const auto *record = reinterpret_cast<const Record *>(pages.page(c.page) + offset);
      EXPECT_EQ(qel::IsReadableRecord(record), c.readable) << "page " << c.page << " + " << offset;
      EXPECT_EQ(qel::IsWritableRecord(record), c.writable) << "page " << c.page << " + " << offset;
      EXPECT_EQ(qel::IsWritableOutput(const_cast<Record *>(record)), c.writable)
          << "page " << c.page << " + " << offset;
      EXPECT_EQ(qel::IsReadableMemory(record, sizeof *record), c.readable);
      EXPECT_EQ(qel::IsWritableMemory(record, sizeof *record), c.writable);
    }
  }
  EXPECT_TRUE(pages.GuardStillArmed());
}

// Tests that ranges too large to be touched page by page get the same answers from the page query:
// a committed region passes whole, and one byte into a no-access page at its end refuses it.
TEST(MemoryProbe, LargeRangesAreQueried) {
  constexpr size_t kBytes = 32 * 4096;  // above the largest range the probes touch
  auto *region = static_cast<char *>(VirtualAlloc(nullptr, kBytes + 4096, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(region, nullptr);
  DWORD old = 0;
  VirtualProtect(region + kBytes, 4096, PAGE_NOACCESS, &old);
  EXPECT_TRUE(qel::IsReadableMemory(region, kBytes));
  EXPECT_TRUE(qel::IsWritableMemory(region, kBytes));
  EXPECT_FALSE(qel::IsReadableMemory(region, kBytes + 1));
  EXPECT_FALSE(qel::IsWritableMemory(region + 1, kBytes));
  VirtualProtect(region, 4096, PAGE_READONLY, &old);
  EXPECT_TRUE(qel::IsReadableMemory(region, kBytes));
  EXPECT_FALSE(qel::IsWritableMemory(region, kBytes));
  VirtualFree(region, 0, MEM_RELEASE);
}

}  // namespace
