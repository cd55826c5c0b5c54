// QGetFileInfo on real files: what it reports against the system's own answer for the same file,
// files another process holds exclusively, wildcards, sizes past 4 GiB, every failure (with the
// record untouched) and caller memory that cannot be read or written.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "fileinfo/fileinfo_internal.h"
#include "fileinfo_test_util.h"
#include "support/child_process.h"
#include "support/test_pages.h"

namespace {

using fileinfotest::Describe;
using fileinfotest::RecordFromAttributes;
using fileinfotest::SameRecord;
using fileinfotest::ScratchDirectory;
using fileinfotest::Untouched;
using fileinfotest::WriteBytes;
using qeltest::TestPages;

class FileQuery : public ScratchDirectory {};

FILETIME FileTimeOf(uint64_t value) {
  return {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

bool SetTimes(const std::wstring &path, uint64_t access, uint64_t write) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const FILETIME access_time = FileTimeOf(access), write_time = FileTimeOf(write);
  const BOOL ok = SetFileTime(file, nullptr, &access_time, &write_time);
  CloseHandle(file);
  return ok != FALSE;
}

// Tests that the record equals what GetFileAttributesExW reports for the same file (all three times,
// both size words, the attributes), for files of several sizes, attributes and times, in each path
// form, and that the times set on the file come back low word first.
TEST_F(FileQuery, MatchesGetFileAttributesEx) {
  struct Case {
    const wchar_t *name;
    size_t size;
    DWORD attributes;
    uint64_t access, write;  // 100 ns units since 1601
  } cases[] = {
      {L"empty.txt", 0, FILE_ATTRIBUTE_NORMAL, 0x01C0000012345678ull, 0x01C1000087654321ull},
      {L"one.bin", 1, FILE_ATTRIBUTE_ARCHIVE, 0x01D0000000000000ull, 0x01D0000100000000ull},
      {L"pages.dat", 4096 * 3 + 7, FILE_ATTRIBUTE_READONLY, 0x01D5AAAA55555555ull, 0x01D6BBBB44444444ull},
      {L"Mixed Case Name.TXT", 100, FILE_ATTRIBUTE_HIDDEN, 0x01D7000000000001ull, 0x01D8000000000002ull},
  };
  for (const Case &c : cases) {
    const std::wstring path = Path(c.name);
    ASSERT_TRUE(WriteBytes(path, c.size));
    ASSERT_TRUE(SetTimes(path, c.access, c.write));
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), c.attributes));
    FileInfoRecord expected;
    ASSERT_TRUE(RecordFromAttributes(path, &expected));
    for (const std::wstring &form : {path, L"\\\\?\\" + path, L"\\??\\" + path}) {
      SCOPED_TRACE(testing::PrintToString(form));
      FileInfoRecord record = Untouched();
      ASSERT_EQ(QGetFileInfo(form.c_str(), &record, nullptr), 1);
      EXPECT_TRUE(SameRecord(record, expected)) << Describe(record) << "\n" << Describe(expected);
      EXPECT_EQ(record.last_write_time.dwLowDateTime, static_cast<DWORD>(c.write));
      EXPECT_EQ(record.last_write_time.dwHighDateTime, static_cast<DWORD>(c.write >> 32));
      EXPECT_EQ(record.size_low, c.size);
      EXPECT_EQ(record.size_high, 0u);
    }
  }
}

// Tests that the name is matched ignoring case, as the system's own lookups do.
TEST_F(FileQuery, NameIgnoresCase) {
  ASSERT_TRUE(WriteBytes(Path(L"Report.Txt"), 17));
  FileInfoRecord record;
  ASSERT_EQ(QGetFileInfo(Path(L"rEPORT.tXT").c_str(), &record, nullptr), 1);
  EXPECT_EQ(record.size_low, 17u);
}

// Tests that a file directly in a drive's root is found: its parent is C:\ with the backslash.
TEST(FileQueryRoot, FileInTheDriveRoot) {
  const std::wstring path = L"C:\\" + qeltest::UniqueName(L"qel_root") + L".txt";
  ASSERT_TRUE(WriteBytes(path, 21));
  FileInfoRecord record, expected;
  const int result = QGetFileInfo(path.c_str(), &record, nullptr);
  const bool have_expected = RecordFromAttributes(path, &expected);
  fileinfotest::RemoveFile(path);
  ASSERT_EQ(result, 1);
  ASSERT_TRUE(have_expected);
  EXPECT_TRUE(SameRecord(record, expected));
}

// Tests that a last component with wildcards describes the entry the directory lists first among
// the matches (the one FindFirstFileW reports for the same pattern), for * and ? patterns.
TEST_F(FileQuery, WildcardDescribesTheFirstMatch) {
  ASSERT_TRUE(WriteBytes(Path(L"alpha.log"), 11));
  ASSERT_TRUE(WriteBytes(Path(L"beta.log"), 22));
  ASSERT_TRUE(WriteBytes(Path(L"gamma.txt"), 33));
  for (const wchar_t *pattern : {L"*.log", L"?eta.log", L"g*", L"*a.txt"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(pattern)));
    WIN32_FIND_DATAW first;
    HANDLE search = FindFirstFileW(Path(pattern).c_str(), &first);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    FileInfoRecord record;
    ASSERT_EQ(QGetFileInfo(Path(pattern).c_str(), &record, nullptr), 1);
    EXPECT_EQ(record.size_low, first.nFileSizeLow) << "first match " << testing::PrintToString(std::wstring(first.cFileName));
  }
}

// Tests that a size past 4 GiB (a sparse file of 0x100000001 bytes) is reported as high word 1 and
// low word 1, the high word first in the record.
TEST_F(FileQuery, SizePastFourGigabytesHighWordFirst) {
  const std::wstring path = Path(L"sparse.bin");
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);  // best effort
  LARGE_INTEGER end;
  end.QuadPart = 0x100000001ll;
  const bool sized = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  ASSERT_TRUE(sized);

  FileInfoRecord record;
  ASSERT_EQ(QGetFileInfo(path.c_str(), &record, nullptr), 1);
  uint32_t words[9];
  std::memcpy(words, &record, sizeof words);
  EXPECT_EQ(words[6], 1u) << "size, high word";
  EXPECT_EQ(words[7], 1u) << "size, low word";
  FileInfoRecord expected;
  ASSERT_TRUE(RecordFromAttributes(path, &expected));
  EXPECT_TRUE(SameRecord(record, expected));
}

// Holds a file open without any sharing until told to let go.
//   argv[0] the file, argv[1] the event it sets once the file is open, argv[2] the one it waits for.
QEL_CHILD_ROLE(hold_exclusive) {
  HANDLE file = CreateFileW(argv[0], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 10;
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  if (held == nullptr || done == nullptr) return 11;
  SetEvent(held);
  const DWORD waited = WaitForSingleObject(done, 30000);
  CloseHandle(file);
  return waited == WAIT_OBJECT_0 ? 0 : 12;
}

// Tests that a file another process holds open with share mode 0 is still described (and that the
// child really holds it: the test's own open is refused with a sharing violation).
TEST_F(FileQuery, FileHeldExclusivelyByAnotherProcess) {
  const std::wstring path = Path(L"held.dat");
  ASSERT_TRUE(WriteBytes(path, 4321));
  FileInfoRecord expected;
  ASSERT_TRUE(RecordFromAttributes(path, &expected));
  const std::wstring held_name = L"Local\\" + qeltest::UniqueName(L"qel_held");
  const std::wstring done_name = L"Local\\" + qeltest::UniqueName(L"qel_done");
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, held_name.c_str());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, done_name.c_str());
  ASSERT_TRUE(held != nullptr && done != nullptr);

  qeltest::ChildProcess child = qeltest::SpawnChild(L"hold_exclusive", {path, held_name, done_name});
  ASSERT_TRUE(child.started());
  const bool holding = WaitForSingleObject(held, 20000) == WAIT_OBJECT_0;
  HANDLE mine = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD open_error = GetLastError();
  FileInfoRecord record = Untouched();
  const int result = QGetFileInfo(path.c_str(), &record, nullptr);
  SetEvent(done);
  const long exit_code = child.Wait(20000);
  if (mine != INVALID_HANDLE_VALUE) CloseHandle(mine);
  CloseHandle(held);
  CloseHandle(done);

  ASSERT_TRUE(holding) << "child exit " << exit_code;
  EXPECT_EQ(mine, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(SameRecord(record, expected)) << Describe(record) << "\n" << Describe(expected);
  EXPECT_EQ(exit_code, 0);
}

// Tests every path that yields 0: each leaves the record untouched and the thread's last-error
// value as it was (the library sets none of its own).
TEST_F(FileQuery, FailuresLeaveRecordAndLastErrorAlone) {
  ASSERT_TRUE(WriteBytes(Path(L"present.txt"), 5));
  ASSERT_TRUE(CreateDirectoryW(Path(L"sub").c_str(), nullptr));
  const std::wstring long_path = L"C:\\" + std::wstring(40000, L'a');
  const std::vector<std::wstring> paths = {
      L"",
      dir_,                                   // a directory
      Path(L"sub"),
      L"\\\\?\\" + Path(L"sub"),
      L"\\??\\" + Path(L"sub"),
      dir_ + L"\\",                           // ends in a backslash: names the directory
      L"C:\\",
      L"\\\\?\\C:\\",
      L"present.txt",                         // no backslash
      L"C:present.txt",
      Path(L"missing.txt"),
      Path(L"nodir\\present.txt"),
      Path(L"present.txt\\x"),                // the parent is a file
      Path(L"*.none"),
      L"sub\\present.txt",                    // relative
      L"\\\\",
      L"\\??\\UNC\\qelnosuchserver\\share\\f",
      L"Z:\\qel\\no\\such\\place\\f",
      long_path,                              // longer than a native string holds
  };
  for (const std::wstring &path : paths) {
    SCOPED_TRACE(testing::PrintToString(path.substr(0, 80)));
    FileInfoRecord record = Untouched();
    SetLastError(12345);
    EXPECT_EQ(QGetFileInfo(path.c_str(), &record, nullptr), 0);
    EXPECT_EQ(GetLastError(), 12345u);
    EXPECT_TRUE(SameRecord(record, Untouched()));
  }
  SetLastError(12345);
  EXPECT_EQ(QGetFileInfo(nullptr, nullptr, nullptr), 0);
  FileInfoRecord record;
  EXPECT_EQ(QGetFileInfo(nullptr, &record, nullptr), 0);
  EXPECT_EQ(QGetFileInfo(Path(L"present.txt").c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), 12345u);
  EXPECT_EQ(QGetFileInfo(Path(L"present.txt").c_str(), &record, nullptr), 1);
  EXPECT_EQ(GetLastError(), 12345u) << "a success leaves it alone too";
}

// Tests that a path or record in memory the library cannot read or write gives 0 without a fault
// (the record untouched, a guard page still armed), and that a path in read-only memory is fine.
TEST_F(FileQuery, UnreadablePathOrRecord) {
  const std::wstring good = Path(L"present.txt");
  ASSERT_TRUE(WriteBytes(good, 9));
  TestPages pages;
  FileInfoRecord record;

  // Records: no-access, guard, read-only, reserved, and one straddling into the no-access page.
  const FileInfoRecord pattern = Untouched();
  std::memcpy(pages.page(TestPages::kReadWrite) + pages.size() - 10, &pattern, 10);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(pages.page(TestPages::kReadOnly), pages.size(), PAGE_READWRITE, &old));
  std::memcpy(pages.page(TestPages::kReadOnly), &pattern, sizeof pattern);
  ASSERT_TRUE(VirtualProtect(pages.page(TestPages::kReadOnly), pages.size(), PAGE_READONLY, &old));
  for (char *address : {pages.page(TestPages::kNoAccess), pages.page(TestPages::kGuard),
                        pages.page(TestPages::kReadOnly), pages.page(TestPages::kReserved),
                        pages.page(TestPages::kNoAccess) - 10}) {
    EXPECT_EQ(QGetFileInfo(good.c_str(), reinterpret_cast<FileInfoRecord *>(address), nullptr), 0)
        << static_cast<void *>(address);
  }
  EXPECT_EQ(std::memcmp(pages.page(TestPages::kNoAccess) - 10, &pattern, 10), 0) << "straddling record";
  EXPECT_EQ(std::memcmp(pages.page(TestPages::kReadOnly), &pattern, sizeof pattern), 0);

  // Paths: no-access, guard, reserved, and one with no terminator before the no-access page.
  auto *end = reinterpret_cast<wchar_t *>(pages.page(TestPages::kNoAccess));
  for (wchar_t *c = reinterpret_cast<wchar_t *>(pages.page(TestPages::kReadWrite)); c < end; ++c) *c = L'x';
  std::wmemcpy(end - 8, L"C:\\a\\xxx", 8);
  for (const char *address : {pages.page(TestPages::kNoAccess), pages.page(TestPages::kGuard),
                              pages.page(TestPages::kReserved), reinterpret_cast<char *>(end - 8)}) {
    EXPECT_EQ(QGetFileInfo(reinterpret_cast<const wchar_t *>(address), &record, nullptr), 0)
        << static_cast<const void *>(address);
  }
  EXPECT_TRUE(pages.GuardStillArmed());

  // A terminated path in read-only memory is read, not written.
  ASSERT_TRUE(VirtualProtect(pages.page(TestPages::kReadOnly), pages.size(), PAGE_READWRITE, &old));
  std::wmemcpy(reinterpret_cast<wchar_t *>(pages.page(TestPages::kReadOnly)), good.c_str(), good.size() + 1);
  ASSERT_TRUE(VirtualProtect(pages.page(TestPages::kReadOnly), pages.size(), PAGE_READONLY, &old));
  EXPECT_EQ(QGetFileInfo(reinterpret_cast<const wchar_t *>(pages.page(TestPages::kReadOnly)), &record,
                         nullptr),
            1);
  EXPECT_EQ(record.size_low, 9u);
}

}  // namespace
