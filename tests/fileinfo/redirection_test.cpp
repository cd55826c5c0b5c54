// WOW64 file-system redirection: where a query switches it off, the process's WOW64 state, the
// entry points bound at run time, and queries of the system directory for real. The same program
// runs on a 64-bit prefix (the process is under WOW64) and on a 32-bit one (no WOW64); each test
// decides from the native architecture what it must see.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "fileinfo/fileinfo_internal.h"
#include "fileinfo_test_util.h"

namespace {

using fileinfotest::RedirectionOff;
using fileinfotest::SystemIs64Bit;

// Tests that the run happened on the prefix CTest meant (a 32-bit prefix that came out 64-bit
// would otherwise pass the 32-bit expectations unseen) and that both WOW64 answers agree with the
// native architecture.
TEST(Wow64, StateMatchesTheSystem) {
  if (const char *expected = std::getenv("QEL_EXPECT_WOW64")) {
    ASSERT_EQ(SystemIs64Bit(), std::string(expected) == "1") << "the prefix is not the one asked for";
  }
  const int wow64 = SystemIs64Bit() ? 1 : 0;
  EXPECT_EQ(qel::IsCurrentProcessWow64(), wow64);
  EXPECT_EQ(qel::IsCurrentProcessWow64(), wow64) << "cached";
  EXPECT_EQ(qel::IsWow64(GetCurrentProcess()), wow64);
  EXPECT_EQ(qel::IsWow64(nullptr), 0) << "a failing IsWow64Process counts as no WOW64";
}

// Tests the decision table on a system whose system directory is C:\windows\system32: plain prefix
// comparisons ignoring case, exempt subdirectories only with something inside them, regedit.exe
// as the Windows directory's one redirected file, and the prefix skipped by position (flag 8)
// whatever it is. With flag 1 as well, every answer is 0 unless the process runs under WOW64.
TEST(Wow64, RedirectedPathTable) {
  wchar_t system[MAX_PATH], windows[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  ASSERT_EQ(_wcsicmp(system, L"C:\\windows\\system32"), 0) << "the table assumes this system directory";
  ASSERT_EQ(_wcsicmp(windows, L"C:\\windows"), 0);
  struct Case {
    const wchar_t *path;
    uint32_t flags;  // 0 or 8; each case is checked once more with flag 1 added
    int expected;
  } cases[] = {
      {L"\\??\\C:\\Windows\\System32\\drivers\\x.sys", 8, 1},
      {L"\\\\?\\C:\\Windows\\System32\\drivers\\x.sys", 8, 1},
      {L"\\??\\C:\\Windows\\System32\\drivers\\etc\\hosts", 8, 0},
      {L"\\??\\C:\\Windows\\System32\\catroot\\x", 8, 0},
      {L"\\??\\C:\\Windows\\System32\\catroot2\\x", 8, 0},
      {L"\\??\\C:\\Windows\\System32\\LogFiles\\x", 8, 0},
      {L"\\??\\C:\\Windows\\System32\\spool\\x", 8, 0},
      {L"\\??\\C:\\Windows\\System32\\spool\\", 8, 1},         // the exempt entry itself
      {L"\\??\\C:\\Windows\\System32\\drivers\\etc\\", 8, 1},
      {L"\\??\\C:\\Windows\\System32\\catroot2", 8, 1},        // no closing backslash: no entry
      {L"\\??\\C:\\Windows\\System32\\catroot\\catroot2\\x", 8, 0},
      {L"\\??\\C:\\Windows\\System32", 8, 1},
      {L"\\??\\c:\\WINDOWS\\SYSTEM32\\x", 8, 1},
      {L"\\??\\C:\\Windows\\System32abc\\x", 8, 1},           // no separator needed
      {L"\\??\\C:\\Windows\\SysWOW64\\x", 8, 0},
      {L"\\??\\C:\\Windows\\regedit.exe", 8, 1},
      {L"\\??\\C:\\WINDOWS\\REGEDIT.EXE", 8, 1},
      {L"\\??\\C:\\Windows\\regedit.exe.bak", 8, 0},          // the whole remainder
      {L"\\??\\C:\\Windows\\notepad.exe", 8, 0},
      {L"\\??\\D:\\Windows\\System32\\x", 8, 0},
      {L"C:\\Windows\\System32\\x", 8, 0},                    // compared from its fifth character
      {L"abcdC:\\Windows\\System32\\x", 8, 1},                // any four characters are skipped
      {L"\\??\\", 8, 0},
      {L"\\??", 8, 0},
      {L"", 8, 0},
      {L"C:\\Windows\\System32\\x", 0, 1},
      {L"C:\\Windows\\regedit.exe", 0, 1},
      {L"\\??\\C:\\Windows\\System32\\x", 0, 0},
  };
  const int wow64 = SystemIs64Bit() ? 1 : 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(c.path)) << " flags "
                                    << c.flags);
    EXPECT_EQ(qel::IsRedirectedPath(c.path, c.flags), c.expected);
    EXPECT_EQ(qel::IsRedirectedPath(c.path, c.flags | qel::kRedirectOnlyUnderWow64), c.expected & wow64);
  }
}

// Tests that the exports' wrappers switch redirection off and on under WOW64 and answer 0 on a
// system without it.
TEST(Wow64, DisableAndRevert) {
  void *saved = nullptr;
  const int disabled = qel::DisableFsRedirection(&saved);
  EXPECT_EQ(disabled, SystemIs64Bit() ? 1 : 0);
  if (disabled == 1) {
    EXPECT_EQ(qel::RevertFsRedirection(saved), 1);
  }
}

// ---- entry points bound at run time

// A lookup that parks every caller until two are inside it at once, so that a second thread's
// first call is certain to come while the first one's lookup is still running.
std::atomic<int> ParkedLookups{0};
HANDLE BothInside = nullptr;
HANDLE Release = nullptr;

INT_PTR WINAPI Marker() { return 0; }

FARPROC ParkingLookup(const char *) {
  if (++ParkedLookups == 2) SetEvent(BothInside);
  WaitForSingleObject(Release, 10000);
  return &Marker;
}

std::atomic<int> MissingLookups{0};
FARPROC MissingLookup(const char *) {
  ++MissingLookups;
  return nullptr;
}

using MarkerFunction = FARPROC;

// Tests that a thread whose first call comes while another thread is still looking the entry point
// up never takes a mark of resolution for the address: it looks the entry point up itself, and both
// get the address. Once stored, the address is taken without a lookup.
TEST(EntryPoints, ConcurrentFirstCallsBothGetTheAddress) {
  qel::LazyEntryPoint<MarkerFunction> entry(&ParkingLookup, "Marker");
  ParkedLookups = 0;
  BothInside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  MarkerFunction first = nullptr, second = nullptr;
  std::thread a([&] { first = entry.Get(); });
  std::thread b([&] { second = entry.Get(); });
  const bool both_inside = WaitForSingleObject(BothInside, 10000) == WAIT_OBJECT_0;
  SetEvent(Release);
  a.join();
  b.join();
  EXPECT_TRUE(both_inside) << "a thread returned without looking the entry point up";
  EXPECT_EQ(first, &Marker);
  EXPECT_EQ(second, &Marker);
  EXPECT_EQ(entry.Get(), &Marker);
  EXPECT_EQ(ParkedLookups.load(), 2) << "looked up again after the address was stored";
  CloseHandle(BothInside);
  CloseHandle(Release);
}

// Tests that a missing entry point is looked up once, answers NULL, and is not looked up again.
TEST(EntryPoints, MissingEntryPointIsLookedUpOnce) {
  qel::LazyEntryPoint<MarkerFunction> entry(&MissingLookup, "Missing");
  MissingLookups = 0;
  EXPECT_EQ(entry.Get(), nullptr);
  EXPECT_EQ(entry.Get(), nullptr);
  EXPECT_EQ(MissingLookups.load(), 1);
}

// Tests that the lookups find the routines in the modules already loaded, and nothing else.
TEST(EntryPoints, SystemModules) {
  EXPECT_EQ(qel::GetNtdllProc("NtOpenFile"), GetProcAddress(GetModuleHandleW(L"ntdll"), "NtOpenFile"));
  EXPECT_NE(qel::GetNtdllProc("NtQueryDirectoryFile"), nullptr);
  EXPECT_EQ(qel::GetKernel32Proc("IsWow64Process"),
            GetProcAddress(GetModuleHandleW(L"kernel32"), "IsWow64Process"));
  EXPECT_EQ(qel::GetKernel32Proc("QelNoSuchEntryPoint"), nullptr);
  EXPECT_EQ(qel::GetNtdllProc("QelNoSuchEntryPoint"), nullptr);
}

// ---- the system directory, for real

// One file of the system directory's drivers folder made by the test with redirection off (so in
// the 64-bit folder under WOW64, the only one on a 32-bit system), removed afterwards.
class SystemDriverFile {
 public:
  SystemDriverFile(const std::wstring &folder, size_t size)
      : name_(qeltest::UniqueName(L"qel") + L".sys"), plain_(folder + L"\\" + name_) {
    RedirectionOff off;
    created_ = fileinfotest::WriteBytes(plain_, size);
  }
  ~SystemDriverFile() {
    RedirectionOff off;
    fileinfotest::RemoveFile(plain_);
  }
  bool created() const { return created_; }
  const std::wstring &plain() const { return plain_; }
  std::wstring prefixed(const wchar_t *prefix) const { return prefix + plain_; }

 private:
  std::wstring name_, plain_;
  bool created_ = false;
};

// Tests the query of a file that exists only in the 64-bit drivers folder: under WOW64 a prefixed
// path describes it while the plain path is looked up where the redirector sends it (and finds
// nothing), and redirection is back on after the call; without WOW64 both name the one file.
TEST(Wow64, FileOnlyInTheNativeSystemDirectory) {
  SystemDriverFile file(L"C:\\Windows\\System32\\drivers", 64);
  ASSERT_TRUE(file.created());
  const bool wow64 = SystemIs64Bit();
  ASSERT_EQ(GetFileAttributesW(file.plain().c_str()) != INVALID_FILE_ATTRIBUTES, !wow64)
      << "set-up: the 32-bit view must not see the file";

  FileInfoRecord record = fileinfotest::Untouched();
  EXPECT_EQ(QGetFileInfo(file.prefixed(L"\\??\\").c_str(), &record, nullptr), 1);
  EXPECT_EQ(record.size_low, 64u);
  record = fileinfotest::Untouched();
  EXPECT_EQ(QGetFileInfo(file.prefixed(L"\\\\?\\").c_str(), &record, nullptr), 1);
  EXPECT_EQ(record.size_low, 64u);
  EXPECT_EQ(GetFileAttributesW(file.plain().c_str()) != INVALID_FILE_ATTRIBUTES, !wow64)
      << "redirection must be back on after the call";

  record = fileinfotest::Untouched();
  EXPECT_EQ(QGetFileInfo(file.plain().c_str(), &record, nullptr), wow64 ? 0 : 1);
  if (wow64) {
    EXPECT_TRUE(fileinfotest::SameRecord(record, fileinfotest::Untouched()));
  }
}

// Tests that with a file of one name in both views of the system directory, a prefixed path
// describes the 64-bit one and a plain path the 32-bit one (without WOW64 there is one file).
TEST(Wow64, PrefixedAndPlainPathsSeeTheirOwnViews) {
  SystemDriverFile native(L"C:\\Windows\\System32", 64);
  ASSERT_TRUE(native.created());
  const bool wow64 = SystemIs64Bit();
  struct Twin {
    std::wstring path;  // written through the redirector: the 32-bit folder's file
    ~Twin() {
      if (!path.empty()) fileinfotest::RemoveFile(path);
    }
  } twin;
  if (wow64) {
    twin.path = native.plain();
    ASSERT_TRUE(fileinfotest::WriteBytes(twin.path, 32));
  }
  FileInfoRecord prefixed, plain;
  ASSERT_EQ(QGetFileInfo(native.prefixed(L"\\??\\").c_str(), &prefixed, nullptr), 1);
  ASSERT_EQ(QGetFileInfo(native.plain().c_str(), &plain, nullptr), 1);
  EXPECT_EQ(prefixed.size_low, 64u);
  EXPECT_EQ(plain.size_low, wow64 ? 32u : 64u);
}

// Tests that drivers\etc is left alone by the redirector and by the query: the 32-bit view sees the
// native folder's file, and the prefixed path is not a case for switching redirection off.
TEST(Wow64, DriversEtcIsExempt) {
  SystemDriverFile file(L"C:\\Windows\\System32\\drivers\\etc", 13);
  ASSERT_TRUE(file.created());
  EXPECT_EQ(qel::IsRedirectedPath(file.prefixed(L"\\??\\").c_str(), qel::kRedirectQueryFlags), 0);
  for (const std::wstring &path : {file.plain(), file.prefixed(L"\\??\\"), file.prefixed(L"\\\\?\\")}) {
    FileInfoRecord record;
    EXPECT_EQ(QGetFileInfo(path.c_str(), &record, nullptr), 1) << testing::PrintToString(path);
    EXPECT_EQ(record.size_low, 13u);
  }
}

}  // namespace
