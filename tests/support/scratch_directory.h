// A test fixture with a fresh directory of its own in the temporary directory, removed with
// everything in it afterwards (read-only files included).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/child_process.h"

namespace qeltest {

// Gives each test a directory named from the stem and UniqueName: SetUp creates it, Path and
// MakeFileWith work inside it, and TearDown deletes it depth first through RemoveTree.
class ScratchDirectory : public testing::Test {
 protected:
  explicit ScratchDirectory(const wchar_t *stem = L"qel_scratch") : stem_(stem) {}

  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    dir_ = std::wstring(temp) + UniqueName(stem_);
    // Creation fails if the directory already exists, so a test cannot start with leftovers.
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
  }
  void TearDown() override { RemoveTree(dir_); }

  static void RemoveTree(const std::wstring &dir) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring entry = data.cFileName;
        // Every listing includes these two; following them would recurse into the same directory
        // or its parent.
        if (entry == L"." || entry == L"..") continue;
        const std::wstring path = dir + L"\\" + entry;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(path);
        } else {
          // DeleteFileW refuses a read-only file, so the attribute is cleared first.
          SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(path.c_str());
        }
      } while (FindNextFileW(search, &data));
      FindClose(search);
    }
    // Only an empty directory can be removed, so this comes after the entries are deleted and the
    // search handle is closed.
    RemoveDirectoryW(dir.c_str());
  }

  std::wstring Path(const std::wstring &leaf) const { return dir_ + L"\\" + leaf; }

  // A new file of the directory holding the bytes; its path.
  std::wstring MakeFileWith(const std::wstring &leaf, const std::string &bytes) const {
    const std::wstring path = Path(leaf);
    // CREATE_NEW makes a repeated leaf fail instead of overwriting it, and share mode 0 keeps
    // others out until the handle is closed.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(bytes.empty() ||
                WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(file);
    return path;
  }

  std::wstring dir_;

 private:
  std::wstring stem_;
};

}  // namespace qeltest
