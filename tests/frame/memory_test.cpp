#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <initializer_list>

#include "qel_memory.h"
#include "support/child_process.h"

namespace {

// Tests that the duplicates are fresh blocks of exactly length + 1 units, empty strings included.
TEST(Memory, StringDuplicatesCopyWithTerminator) {
  struct Case { const char *narrow; const wchar_t *wide; };
  for (const Case &c : {Case{"", L""}, Case{"a", L"a"}, Case{"shared heap", L"shared heap"}}) {
    char *n = Qstrdup(c.narrow);
    wchar_t *w = Qwcsdup(c.wide);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(n, c.narrow);
    EXPECT_STREQ(n, c.narrow);
    EXPECT_STREQ(w, c.wide);
    EXPECT_EQ(_msize(n), std::strlen(c.narrow) + 1);
    EXPECT_EQ(_msize(w), (wcslen(c.wide) + 1) * sizeof(wchar_t));
    Qfree(n);
    Qfree(w);
  }
  EXPECT_EQ(Qstrdup(nullptr), nullptr);
  EXPECT_EQ(Qwcsdup(nullptr), nullptr);
}

// Tests that QSafeFree clears the variable before freeing and tolerates NULL at both levels.
TEST(Memory, SafeFreeClearsVariable) {
  void *block = Qmalloc(16, 0);
  ASSERT_NE(block, nullptr);
  QSafeFree(&block);
  EXPECT_EQ(block, nullptr);
  QSafeFree(&block);  // already NULL: nothing
  QSafeFree(nullptr);
  Qfree(nullptr);
}

// Tests the runtime-heap wrappers: calloc zero-fills, realloc keeps the contents.
TEST(Memory, HeapWrappers) {
  auto *zeroed = static_cast<unsigned char *>(Qcalloc(100, 3, 0));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zeroed[i], 0);
  std::memset(zeroed, 0x5a, 300);
  auto *grown = static_cast<unsigned char *>(Qrealloc(zeroed, 5000));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[299], 0x5a);
  Qfree(grown);
}

// Tests that virtual allocations are committed, zero-filled, executable pages and that an
// overflowing count * size is refused, with a reason, instead of wrapping to a small block.
TEST(Memory, VirtualAllocation) {
  auto *pages = static_cast<unsigned char *>(QcallocX(3, 4096));
  ASSERT_NE(pages, nullptr);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(VirtualQuery(pages, &info, sizeof(info)), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
  for (int i = 0; i < 3 * 4096; ++i) ASSERT_EQ(pages[i], 0);
  EXPECT_NE(QfreeX(pages), 0);
  EXPECT_EQ(QfreeX(pages), 0);  // already released

  struct Overflow { uint32_t count, size; };
  for (const Overflow &c : {Overflow{0x10000, 0x10001}, Overflow{0xFFFFFFFFu, 2}}) {
    SetLastError(0);
    EXPECT_EQ(QcallocX(c.count, c.size), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
}

MsTime Ms(uint32_t high, uint32_t low) { return MsTime{high, low}; }

// Tests the two-word subtraction with its borrow and its wrap modulo 2^64.
TEST(Clock, DiffMsTimeBorrowsAndWraps) {
  struct Case { MsTime earlier, later, expected; };
  const Case cases[] = {
      {Ms(0, 5), Ms(0, 3), Ms(0xFFFFFFFF, 0xFFFFFFFE)},
      {Ms(0, 0xFFFFFFFF), Ms(1, 0), Ms(0, 1)},
      {Ms(7, 100), Ms(7, 100), Ms(0, 0)},
      {Ms(1, 0), Ms(3, 0x80000000), Ms(2, 0x80000000)},
      {Ms(0xFFFFFFFF, 0xFFFFFFFF), Ms(0, 0), Ms(0, 1)},
  };
  for (const Case &c : cases) {
    const MsTime d = DiffMsTime(c.earlier, c.later);
    EXPECT_EQ(d.high, c.expected.high);
    EXPECT_EQ(d.low, c.expected.low);
  }
}

// Tests that GetMsTime returns the system file time in milliseconds with the upper word first.
TEST(Clock, GetMsTimeMatchesSystemTime) {
  FILETIME before_ft{}, after_ft{};
  GetSystemTimeAsFileTime(&before_ft);
  const MsTime now = GetMsTime();
  GetSystemTimeAsFileTime(&after_ft);
  auto ms = [](const FILETIME &ft) {
    return ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;
  };
  const uint64_t value = (static_cast<uint64_t>(now.high) << 32) | now.low;
  EXPECT_GE(value, ms(before_ft));
  EXPECT_LE(value, ms(after_ft));
  const MsTime later = GetMsTime();
  const MsTime d = DiffMsTime(now, later);
  EXPECT_EQ(d.high, 0u);  // never negative while the clock is not set back
}

// Tests the pass-through utilities against the system calls they wrap.
TEST(Utilities, PassThrough) {
  EXPECT_EQ(GetAllocVersion(), 2u);
  QDebugLoadImageSymbols();
  EXPECT_EQ(QGetCurrentProcessId(), GetCurrentProcessId());
  EXPECT_EQ(QGetCommandLine(), GetCommandLineA());
  EXPECT_EQ(TGetCommandLine(), GetCommandLineW());
  QSetLastError(1234);
  EXPECT_EQ(QGetLastError(), 1234u);
  EXPECT_EQ(GetLastError(), 1234u);

  char drive[_MAX_DRIVE], dir[_MAX_DIR], name[_MAX_FNAME], ext[_MAX_EXT];
  Qsplitpath("C:\\dir\\sub\\file.txt", drive, dir, name, ext);
  EXPECT_STREQ(drive, "C:");
  EXPECT_STREQ(dir, "\\dir\\sub\\");
  EXPECT_STREQ(name, "file");
  EXPECT_STREQ(ext, ".txt");
  wchar_t wdrive[_MAX_DRIVE], wdir[_MAX_DIR], wname[_MAX_FNAME], wext[_MAX_EXT];
  Tsplitpath(L"D:\\a\\b.c", wdrive, wdir, wname, wext);
  EXPECT_STREQ(wdrive, L"D:");
  EXPECT_STREQ(wdir, L"\\a\\");
  EXPECT_STREQ(wname, L"b");
  EXPECT_STREQ(wext, L".c");
}

QEL_CHILD_ROLE(debug_break) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  qelDebugBreak();
  return 0;  // not reached
}

QEL_CHILD_ROLE(assert_true) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  qelAssert();  // breaks unconditionally, whatever a caller meant to test
  return 0;
}

// Tests that both break routines raise a breakpoint that ends an undebugged process with
// EXCEPTION_BREAKPOINT, and that no debugger dialog keeps it alive.
TEST(Debugging, BreakEndsProcessWithBreakpoint) {
  for (const wchar_t *role : {L"debug_break", L"assert_true"}) {
    qeltest::ChildProcess child = qeltest::SpawnChild(role);
    ASSERT_TRUE(child.started());
    const long code = child.Wait(60000);
    if (code == -1) child.Terminate();
    EXPECT_EQ(static_cast<DWORD>(code), static_cast<DWORD>(EXCEPTION_BREAKPOINT)) << role;
  }
}

}  // namespace
