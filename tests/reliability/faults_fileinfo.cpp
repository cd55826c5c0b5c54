// The file information query: QGetFileInfo on a drive path and on its two prefixed forms (each
// allocates the parent's copy and the path conversions), under a token (a failure of the first
// attempt is absorbed by the second, without the token), the second attempt's own allocations, and
// the conversions of the UNC forms.
#include <cwchar>
#include <string>

#include "fault_harness.h"
#include "fileinfo/fileinfo_internal.h"
#include "fileinfo/fileinfo_test_util.h"
#include "support/child_process.h"

namespace {

using faults::FaultRun;
using fileinfotest::Describe;
using fileinfotest::RecordFromAttributes;
using fileinfotest::SameRecord;
using fileinfotest::Untouched;
using qel::UniqueHandle;

// A file of the temporary directory for one run, removed at its end.
class TempFile {
 public:
  TempFile() {
    wchar_t directory[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, directory);
    EXPECT_GT(length, 0u);
    path_ = std::wstring(directory, length) + qeltest::UniqueName(L"qel_fault_info") + L".dat";
    EXPECT_TRUE(fileinfotest::WriteBytes(path_, 1234));
    EXPECT_TRUE(RecordFromAttributes(path_, &expected_));
  }
  ~TempFile() { fileinfotest::RemoveFile(path_); }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const std::wstring &path() const { return path_; }
  const FileInfoRecord &expected() const { return expected_; }

 private:
  std::wstring path_;
  FileInfoRecord expected_{};
};

// The record filled exactly on success, untouched on failure.
void ExpectRecord(FaultRun &run, int result, const FileInfoRecord &record, const FileInfoRecord &expected) {
  run.ExpectOutcome(result == 1, result == 0, std::to_string(result));
  if (result == 1) {
    EXPECT_TRUE(SameRecord(record, expected)) << Describe(record) << "\n" << Describe(expected);
  } else {
    EXPECT_TRUE(SameRecord(record, Untouched())) << "a failed query wrote " << Describe(record);
  }
}

bool IsImpersonating() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
  CloseHandle(token);
  return true;
}

// An impersonation token duplicated from the process's own.
UniqueHandle ImpersonationToken() {
  HANDLE process = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process)) return UniqueHandle();
  const UniqueHandle process_token(process);
  HANDLE token = nullptr;
  if (!DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                        &token)) {
    return UniqueHandle();
  }
  return UniqueHandle(token);
}

constexpr wchar_t kNoPrefix[] = L"";
constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr wchar_t kObjectManagerPrefix[] = L"\\??\\";

// ---- the query

template <const wchar_t *prefix>
void QueryPathForm(FaultRun &run) {
  const TempFile file;
  const std::wstring path = prefix + file.path();
  FileInfoRecord record = Untouched();
  const int result = run.Act([&] { return QGetFileInfo(path.c_str(), &record, nullptr); });
  ExpectRecord(run, result, record, file.expected());
  FileInfoRecord again = Untouched();
  EXPECT_EQ(QGetFileInfo(path.c_str(), &again, nullptr), 1);
}

// Under a token: a failure of the attempt under the token is absorbed by the second attempt without
// it, and the thread leaves the call not impersonating.
void QueryUnderAToken(FaultRun &run) {
  const TempFile file;
  const UniqueHandle token = ImpersonationToken();
  ASSERT_TRUE(token);
  FileInfoRecord record = Untouched();
  const int result = run.Act([&] { return QGetFileInfo(file.path().c_str(), &record, token.get()); });
  ExpectRecord(run, result, record, file.expected());
  EXPECT_FALSE(IsImpersonating());
}

// Wine lists every directory whatever the token, so a listing refused under the client's token is
// played by a query routine of the test's own, through the seam the export is built on: the
// allocations of the second attempt (the prefix stripped to tell a network path) can then fail.
int RefusedUnderToken(const wchar_t *path, FileInfoRecord *record) {
  return IsImpersonating() ? 0 : qel::QueryByParentDirectory(path, record);
}

void SecondAttemptWithoutToken(FaultRun &run) {
  const TempFile file;
  const UniqueHandle token = ImpersonationToken();
  ASSERT_TRUE(token);
  const std::wstring path = kLongPathPrefix + file.path();
  FileInfoRecord record = Untouched();
  const int result =
      run.Act([&] { return qel::GetFileInfoWith(path.c_str(), &record, token.get(), &RefusedUnderToken); });
  ExpectRecord(run, result, record, file.expected());
  EXPECT_FALSE(IsImpersonating());
}

// ---- the UNC forms

// No UNC share is reachable under Wine here, so the conversions a query of a UNC path makes for its
// parent directory (as OpenDirectoryForQuery makes them) are run through the routines themselves.
constexpr wchar_t kUncPath[] = L"\\\\server\\share\\f.txt";
constexpr wchar_t kLongUncPath[] = L"\\\\?\\UNC\\server\\share\\f.txt";
constexpr wchar_t kObjectManagerUncPath[] = L"\\??\\UNC\\server\\share\\f.txt";

template <const wchar_t *path>
void UncConversions(FaultRun &run) {
  enum { kNoMemory, kConverted, kWrong };
  const int result = run.Act([] {
    const qel::WideName parent = qel::GetParentDirectory(path);
    if (!parent) return kNoMemory;
    const qel::WideName win32 = qel::ToWin32Path(parent.get());
    if (!win32) return kNoMemory;
    const qel::WideName nt = qel::ToNtPath(win32.get());
    if (!nt) return kNoMemory;
    return std::wcscmp(nt.get(), L"\\??\\UNC\\server\\share") == 0 ? kConverted : kWrong;
  });
  run.ExpectOutcome(result == kConverted, result == kNoMemory, std::to_string(result));
}

const faults::Row kFileInfoRows[] = {
    {"QGetFileInfo_drive_path", &QueryPathForm<kNoPrefix>},
    {"QGetFileInfo_long_path_prefix", &QueryPathForm<kLongPathPrefix>},
    {"QGetFileInfo_object_manager_prefix", &QueryPathForm<kObjectManagerPrefix>},
    {"QGetFileInfo_under_a_token", &QueryUnderAToken},
    {"QGetFileInfo_second_attempt_without_the_token", &SecondAttemptWithoutToken},
    {"unc_path_conversions", &UncConversions<kUncPath>},
    {"unc_path_conversions_long_path_prefix", &UncConversions<kLongUncPath>},
    {"unc_path_conversions_object_manager_prefix", &UncConversions<kObjectManagerUncPath>},
};
QEL_FAULT_ROWS(FileInfo, kFileInfoRows);

}  // namespace
