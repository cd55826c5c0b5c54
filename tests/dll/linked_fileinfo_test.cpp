// The file information export called through the import library, as a product module calls it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "qelalloc.h"

namespace {

// Tests that QGetFileInfo through the DLL fills the caller's record exactly as GetFileAttributesExW
// describes the same file, in the documented field order.
TEST(LinkedFileInfo, DescribesAFile) {
  wchar_t temp[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring path =
      std::wstring(temp) + L"qel_linked_fileinfo_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "0123456789", 10, &written, nullptr);
  CloseHandle(file);

  FileInfoRecord record;
  std::memset(&record, 0xA5, sizeof record);
  const int result = QGetFileInfo(path.c_str(), &record, nullptr);
  WIN32_FILE_ATTRIBUTE_DATA data;
  const BOOL have_data = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  DeleteFileW(path.c_str());
  ASSERT_EQ(result, 1);
  ASSERT_TRUE(have_data);
  EXPECT_EQ(std::memcmp(&record.creation_time, &data.ftCreationTime, sizeof(FILETIME)), 0);
  EXPECT_EQ(std::memcmp(&record.last_access_time, &data.ftLastAccessTime, sizeof(FILETIME)), 0);
  EXPECT_EQ(std::memcmp(&record.last_write_time, &data.ftLastWriteTime, sizeof(FILETIME)), 0);
  EXPECT_EQ(record.size_high, 0u);
  EXPECT_EQ(record.size_low, 10u);
  EXPECT_EQ(record.attributes, data.dwFileAttributes);
}

// Tests that bad input across the boundary gives 0 and leaves the record untouched.
TEST(LinkedFileInfo, BadInput) {
  FileInfoRecord record;
  std::memset(&record, 0xA5, sizeof record);
  FileInfoRecord pattern = record;
  EXPECT_EQ(QGetFileInfo(nullptr, &record, nullptr), 0);
  EXPECT_EQ(QGetFileInfo(L"", &record, nullptr), 0);
  EXPECT_EQ(QGetFileInfo(L"C:\\windows", &record, nullptr), 0);  // a directory
  EXPECT_EQ(QGetFileInfo(L"C:\\windows\\win.ini", nullptr, nullptr), 0);
  EXPECT_EQ(QGetFileInfo(reinterpret_cast<const wchar_t *>(16), &record, nullptr), 0);
  EXPECT_EQ(QGetFileInfo(L"C:\\windows\\win.ini", reinterpret_cast<FileInfoRecord *>(16), nullptr), 0);
  EXPECT_EQ(std::memcmp(&record, &pattern, sizeof record), 0);
}

}  // namespace
