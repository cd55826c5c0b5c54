// Files, directories, searches and the module's path.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <set>
#include <string>

#include "os_test_util.h"
#include "os/os_internal.h"
#include "qel_syswrap.h"
#include "support/child_process.h"
#include "support/scratch_directory.h"

namespace {

using qeltest::RuntimeLocale;
using qeltest::Narrow;

using qel::UniqueFileHandle;

// A fresh directory of its own for each test, removed with its files afterwards.
class FileWrappers : public qeltest::ScratchDirectory {
 protected:
  FileWrappers() : ScratchDirectory(L"qel_files") {}

  static void Write(const std::wstring &path, const std::string &content) {
    UniqueFileHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                          nullptr));
  }

  // The file's content, or "<missing>".
  static std::string Read(const std::wstring &path) {
    UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return "<missing>";
    char buffer[256];
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr)) return "<unreadable>";
    return std::string(buffer, read);
  }
};

// Tests TMoveFileEx: bit 0 replaces the target by copy and delete, a clear bit 0 (flags 0 or 2) is a
// plain move that an existing target stops, and the source survives whenever the copy or the delete
// did not complete.
TEST_F(FileWrappers, MoveFileExReplacesOnlyAfterACompleteCopy) {
  enum class Hold { kNone, kTargetExclusive, kSourceNoDelete };
  struct Case {
    const char *label;
    DWORD flags;
    bool source_exists, target_exists;
    Hold hold;
    bool succeeds;
    const char *source_after, *target_after;
  };
  const Case cases[] = {
      {"replace existing", 1, true, true, Hold::kNone, true, "<missing>", "source"},
      {"replace absent", 1, true, false, Hold::kNone, true, "<missing>", "source"},
      {"plain move onto existing", 0, true, true, Hold::kNone, false, "source", "target"},
      {"flags 2 onto existing", 2, true, true, Hold::kNone, false, "source", "target"},
      {"flags 2 onto absent", 2, true, false, Hold::kNone, true, "<missing>", "source"},
      {"flags 3 onto existing", 3, true, true, Hold::kNone, true, "<missing>", "source"},
      {"replace, source missing", 1, false, true, Hold::kNone, false, "<missing>", "target"},
      {"replace, target locked", 1, true, true, Hold::kTargetExclusive, false, "source", "target"},
      {"replace, source undeletable", 1, true, true, Hold::kSourceNoDelete, false, "source", "source"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring source = Path(L"source.txt"), target = Path(L"target.txt");
    DeleteFileW(source.c_str());
    DeleteFileW(target.c_str());
    if (c.source_exists) Write(source, "source");
    if (c.target_exists) Write(target, "target");
    UniqueFileHandle held;
    if (c.hold == Hold::kTargetExclusive)
      held.reset(CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (c.hold == Hold::kSourceNoDelete)
      held.reset(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr));
    if (c.hold != Hold::kNone) {
      ASSERT_TRUE(held);
    }
    EXPECT_EQ(TMoveFileEx(source.c_str(), target.c_str(), c.flags) != 0, c.succeeds);
    held.reset();
    EXPECT_EQ(Read(source), c.source_after);
    EXPECT_EQ(Read(target), c.target_after);
  }
}

// Tests TCreateDirectory: a new directory is made; an existing directory or file of the name answers
// 1 and leaves 183; a missing parent fails with the system's error.
TEST_F(FileWrappers, CreateDirectoryAcceptsAnExistingName) {
  Write(Path(L"plain_file"), "x");
  ASSERT_TRUE(CreateDirectoryW(Path(L"existing").c_str(), nullptr));
  struct Case {
    const wchar_t *leaf;
    BOOL expected;
    DWORD error;  // 0: not checked
  };
  const Case cases[] = {
      {L"fresh", TRUE, 0},
      {L"existing", 1, ERROR_ALREADY_EXISTS},
      {L"plain_file", 1, ERROR_ALREADY_EXISTS},
      {L"no_parent\\child", FALSE, ERROR_PATH_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Narrow(c.leaf));
    SetLastError(0);
    const BOOL result = TCreateDirectory(Path(c.leaf).c_str(), nullptr);
    if (c.expected == FALSE) {
      EXPECT_EQ(result, FALSE);
    } else if (c.error == 0) {
      EXPECT_NE(result, FALSE);
    } else {
      EXPECT_EQ(result, c.expected);
    }
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_EQ(TPathFileExists(Path(L"fresh").c_str()), 1);
  EXPECT_EQ(QCreateDirectory(Narrow(Path(L"existing")).c_str(), nullptr), 1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

// Tests TPathFileExists for files, directories, missing names and missing parents.
TEST_F(FileWrappers, PathFileExists) {
  Write(Path(L"file.txt"), "x");
  struct Case {
    std::wstring path;
    int expected;
  };
  const Case cases[] = {
      {Path(L"file.txt"), 1},       {dir_, 1},
      {Path(L"missing.txt"), 0},    {Path(L"missing_dir\\file.txt"), 0},
      {Path(L"file.txt\\x"), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(TPathFileExists(c.path.c_str()), c.expected) << Narrow(c.path);
}

// Tests the runtime's convention of TRenameFile and QRenameFile: 0 and the file moved, or -1 with
// errno for a missing source, an existing target, or a narrow name that cannot be converted.
TEST_F(FileWrappers, RenameFollowsTheRuntimeConvention) {
  Write(Path(L"a.txt"), "a");
  Write(Path(L"b.txt"), "b");
  EXPECT_EQ(TRenameFile(Path(L"a.txt").c_str(), Path(L"c.txt").c_str()), 0);
  EXPECT_EQ(Read(Path(L"c.txt")), "a");
  EXPECT_EQ(TPathFileExists(Path(L"a.txt").c_str()), 0);
  errno = 0;
  EXPECT_EQ(TRenameFile(Path(L"a.txt").c_str(), Path(L"d.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(TRenameFile(Path(L"c.txt").c_str(), Path(L"b.txt").c_str()), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(Read(Path(L"b.txt")), "b");
  EXPECT_EQ(QRenameFile(Narrow(Path(L"c.txt")).c_str(), Narrow(Path(L"e.txt")).c_str()), 0);
  EXPECT_EQ(Read(Path(L"e.txt")), "a");
  RuntimeLocale locale(".932");
  ASSERT_TRUE(locale.ok());
  errno = 0;
  EXPECT_EQ(QRenameFile(Narrow(Path(L"e.txt")).c_str(), "\x82"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Read(Path(L"e.txt")), "a");
}

// Tests that every narrow file export returns its failure value, and changes nothing, when a name is
// NULL, empty or not convertible (the first or the second of two names).
TEST_F(FileWrappers, NarrowFormsRefuseUnconvertibleNames) {
  RuntimeLocale locale(".932");
  ASSERT_TRUE(locale.ok());
  Write(Path(L"keep.txt"), "keep");
  const std::string keep = Narrow(Path(L"keep.txt"));
  const std::string fresh = Narrow(Path(L"fresh"));
  const char *const bad_names[] = {nullptr, "", "\x82"};
  for (const char *bad : bad_names) {
    SCOPED_TRACE(testing::Message() << "name " << (bad ? (*bad ? "unconvertible" : "empty") : "NULL"));
    EXPECT_EQ(QCreateFile(bad, GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(QDeleteFile(bad), FALSE);
    EXPECT_EQ(QCreateDirectory(bad, nullptr), FALSE);
    EXPECT_EQ(QMoveFile(bad, fresh.c_str()), FALSE);
    EXPECT_EQ(QMoveFile(keep.c_str(), bad), FALSE);
    EXPECT_EQ(QCopyFile(bad, fresh.c_str(), FALSE), FALSE);
    EXPECT_EQ(QCopyFile(keep.c_str(), bad, FALSE), FALSE);
    EXPECT_EQ(QRenameFile(bad, fresh.c_str()), -1);
    EXPECT_EQ(QRenameFile(keep.c_str(), bad), -1);
  }
  EXPECT_EQ(Read(Path(L"keep.txt")), "keep");
  EXPECT_EQ(TPathFileExists(Path(L"fresh").c_str()), 0);
  // Nothing else appeared in the directory.
  int entries = 0;
  WIN32_FIND_DATAW data;
  HANDLE search = QFindFirstFile((dir_ + L"\\*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do ++entries;
  while (QFindNextFile(search, &data));
  EXPECT_TRUE(QFindClose(search));
  EXPECT_EQ(entries, 3);  // ".", ".." and keep.txt
}

// Tests the narrow forms end to end with a name converted by the current locale: the file the
// system holds carries the wide name.
TEST_F(FileWrappers, NarrowFormsWorkOnConvertedNames) {
  RuntimeLocale locale(".932");
  ASSERT_TRUE(locale.ok());
  const std::string narrow_dir = Narrow(dir_) + "\\\x82\xa0";
  const std::wstring wide_dir = dir_ + L"\\\u3042";
  ASSERT_NE(QCreateDirectory(narrow_dir.c_str(), nullptr), FALSE);
  EXPECT_EQ(TPathFileExists(wide_dir.c_str()), 1);
  const std::string narrow_file = narrow_dir + "\\f.txt";
  HANDLE file = QCreateFile(narrow_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "12345", 5, &written, nullptr));
  DWORD high = 7;
  EXPECT_EQ(QGetFileSize(file, &high), 5u);
  EXPECT_EQ(high, 0u);
  EXPECT_TRUE(QCloseHandle(file));
  EXPECT_NE(QCopyFile(narrow_file.c_str(), (narrow_dir + "\\g.txt").c_str(), TRUE), FALSE);
  EXPECT_EQ(QCopyFile(narrow_file.c_str(), (narrow_dir + "\\g.txt").c_str(), TRUE), FALSE);
  EXPECT_NE(QMoveFile((narrow_dir + "\\g.txt").c_str(), (narrow_dir + "\\h.txt").c_str()), FALSE);
  EXPECT_EQ(Read(wide_dir + L"\\h.txt"), "12345");
  EXPECT_NE(QDeleteFile(narrow_file.c_str()), FALSE);
  EXPECT_EQ(TPathFileExists((wide_dir + L"\\f.txt").c_str()), 0);
}

// Tests that a search lists exactly the matching files and ends with ERROR_NO_MORE_FILES.
TEST_F(FileWrappers, FindListsTheMatchingFiles) {
  for (const wchar_t *leaf : {L"one.txt", L"two.txt", L"three.txt", L"other.dat"}) Write(Path(leaf), "x");
  std::set<std::wstring> found;
  WIN32_FIND_DATAW data;
  HANDLE search = QFindFirstFile(Path(L"*.txt").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do found.insert(data.cFileName);
  while (QFindNextFile(search, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(QFindClose(search));
  EXPECT_EQ(found, (std::set<std::wstring>{L"one.txt", L"two.txt", L"three.txt"}));
  EXPECT_EQ(QFindFirstFile(Path(L"*.none").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Tests that the wide file exports refuse NULL names and addresses, and that invalid or foreign
// handles give the system's failure values, all without crashing.
TEST_F(FileWrappers, BadInputFails) {
  Write(Path(L"f.txt"), "x");
  const std::wstring file = Path(L"f.txt");
  struct Case {
    const char *label;
    bool (*fails)(const wchar_t *existing);
  };
  const Case cases[] = {
      {"TCreateFile NULL",
       [](const wchar_t *) {
         return TCreateFile(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                INVALID_HANDLE_VALUE;
       }},
      {"TMoveFile NULL source", [](const wchar_t *f) { return !TMoveFile(nullptr, f); }},
      {"TMoveFile NULL target", [](const wchar_t *f) { return !TMoveFile(f, nullptr); }},
      {"TMoveFileEx NULL source", [](const wchar_t *f) { return !TMoveFileEx(nullptr, f, 1); }},
      {"TMoveFileEx NULL target", [](const wchar_t *f) { return !TMoveFileEx(f, nullptr, 1); }},
      {"TCopyFile NULL source", [](const wchar_t *f) { return !TCopyFile(nullptr, f, FALSE); }},
      {"TCopyFile NULL target", [](const wchar_t *f) { return !TCopyFile(f, nullptr, FALSE); }},
      {"TDeleteFile NULL", [](const wchar_t *) { return !TDeleteFile(nullptr); }},
      {"TPathFileExists NULL", [](const wchar_t *) { return TPathFileExists(nullptr) == 0; }},
      {"TCreateDirectory NULL", [](const wchar_t *) { return !TCreateDirectory(nullptr, nullptr); }},
      {"QFindFirstFile NULL pattern",
       [](const wchar_t *) {
         WIN32_FIND_DATAW data;
         return QFindFirstFile(nullptr, &data) == INVALID_HANDLE_VALUE;
       }},
      {"QFindFirstFile NULL record",
       [](const wchar_t *f) { return QFindFirstFile(f, nullptr) == INVALID_HANDLE_VALUE; }},
      {"QFindNextFile NULL record",
       [](const wchar_t *) { return !QFindNextFile(INVALID_HANDLE_VALUE, nullptr); }},
      {"TGetModuleFileName NULL buffer",
       [](const wchar_t *) { return TGetModuleFileName(nullptr, nullptr, 10) == 0; }},
      {"QGetModuleFileName NULL buffer",
       [](const wchar_t *) { return QGetModuleFileName(nullptr, nullptr, 10) == 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0);
    EXPECT_TRUE(c.fails(file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(Read(file), "x");
  errno = 0;
  EXPECT_EQ(TRenameFile(nullptr, file.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(TRenameFile(file.c_str(), nullptr), -1);

  qel::UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event.get()}) {
    SCOPED_TRACE(testing::Message() << "handle " << bad);
    DWORD high = 0;
    EXPECT_EQ(QGetFileSize(bad, &high), INVALID_FILE_SIZE);
    EXPECT_EQ(QGetFileSize(bad, nullptr), INVALID_FILE_SIZE);
  }
  WIN32_FIND_DATAW data;
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    EXPECT_FALSE(QFindNextFile(bad, &data));
    EXPECT_FALSE(QFindClose(bad));
  }
  EXPECT_EQ(QFindFirstFile(Path(L"missing_dir\\*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(TGetModuleFileName(reinterpret_cast<HMODULE>(0x1234), nullptr, 0), 0u);
}

// Tests that the module path comes back whole when it fits and otherwise shortened to the buffer,
// always terminated and never written past the capacity, in the wide and the narrow form.
TEST(ModuleFileName, ShortensToTheBufferAndTerminates) {
  wchar_t full[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, full, MAX_PATH * 4);
  ASSERT_GT(length, 4u);
  const std::wstring path(full, length);
  const std::string narrow_path = Narrow(path);
  for (DWORD capacity : {DWORD{1}, DWORD{2}, DWORD{5}, length, length + 1, length + 50}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity << " of " << length);
    const DWORD kept = capacity > length ? length : capacity - 1;
    wchar_t wide[MAX_PATH * 4 + 8];
    wmemset(wide, L'#', MAX_PATH * 4 + 8);
    const DWORD wide_result = TGetModuleFileName(nullptr, wide, capacity);
    EXPECT_EQ(wide_result, capacity > length ? length : capacity);
    EXPECT_EQ(std::wstring(wide), path.substr(0, kept));
    EXPECT_EQ(wide[capacity], L'#');

    char narrow[MAX_PATH * 4 + 8];
    memset(narrow, '#', sizeof(narrow));
    EXPECT_EQ(QGetModuleFileName(nullptr, narrow, capacity), wide_result);
    EXPECT_EQ(std::string(narrow), narrow_path.substr(0, kept));
    EXPECT_EQ(narrow[capacity], '#');
  }
  char untouched = '#';
  EXPECT_EQ(QGetModuleFileName(nullptr, &untouched, 0), 0u);
  EXPECT_EQ(untouched, '#');
}

// Tests the narrow shortening on its own, where module paths cannot show it: multibyte characters
// are never cut, and characters the locale cannot express become '?'.
TEST(ModuleFileName, NarrowShorteningKeepsWholeCharacters) {
  struct Case {
    const char *locale;
    const wchar_t *wide;
    size_t capacity;
    const char *expected;
    bool whole;
  };
  const Case cases[] = {
      {".932", L"\u3042\u3042", 5, "\x82\xa0\x82\xa0", true},
      {".932", L"\u3042\u3042", 4, "\x82\xa0", false},
      {".932", L"\u3042\u3042", 3, "\x82\xa0", false},
      {".932", L"\u3042\u3042", 2, "", false},
      {".932", L"a\u3042", 2, "a", false},
      {"C", L"ab\u3042c", 10, "ab?c", true},
      {"C", L"ab\u3042c", 4, "ab?", false},
      {"C", L"abc", 1, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.locale << " capacity " << c.capacity << " -> " << c.expected);
    RuntimeLocale locale(c.locale);
    ASSERT_TRUE(locale.ok());
    char buffer[16];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(qel::WideToNarrowShortening(c.wide, buffer, c.capacity), c.whole);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(buffer[c.capacity], '#');
  }
}

}  // namespace
