// Heap names, object names, backing-file paths and handle validation.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "heap_test_util.h"
#include "support/test_pages.h"
#include "sharedheap/sharedheap_internal.h"

namespace {

using namespace heaptest;

// Tests that heap names are accepted exactly when they have 1 to 63 bytes and no backslash.
TEST(HeapNames, ValidateHeapNameBounds) {
  const std::string n63(63, 'x'), n64(64, 'x');
  struct Case {
    const char *name;
    int expected;
  } cases[] = {
      {nullptr, 0},     {"", 0},          {"a", 1},         {n63.c_str(), 1}, {n64.c_str(), 0},
      {"a\\b", 0},      {"\\", 0},        {"x\\", 0},       {"Global\\x", 0}, {"a/b", 1},
      {"..", 1},        {"with space", 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(qel::ValidateHeapName(c.name), c.expected) << (c.name ? c.name : "(null)");
  }
}

// Tests that a version section is named the same way for every global flag value a caller may pass.
TEST(HeapNames, VersionSectionNameByFlag) {
  struct Case {
    int global;
    int32_t slot;
    const char *expected;
  } cases[] = {{0, 7, "cfg_7"}, {1, 7, "Global\\cfg_7"}, {2, 7, "cfg_7"}, {-1, 0, "cfg_0"}, {1, 63, "Global\\cfg_63"}};
  for (const auto &c : cases) {
    EXPECT_STREQ(qel::VersionSectionName("cfg", qel::NormalizeGlobalFlag(c.global), c.slot).text, c.expected)
        << c.global;
  }
}

// Tests that a heap's mutex, control section and versions exist in the namespace of its global flag,
// and only there: exactly 1 is global, every other value local.
TEST(HeapNames, ObjectsLandInTheFlagsNamespace) {
  for (int global : {0, 1, 2, -1}) {
    const std::string name = UniqueHeapName("ns");
    Heap heap(QSHmalloc(name.c_str(), 64, global));
    ASSERT_TRUE(heap) << global;
    const std::wstring wide = Widen(name);
    const bool is_global = global == 1;
    EXPECT_EQ(ObjectExists(L"Global\\" + wide + L"_MTX", L"Global\\" + wide + L"_CTRL"), is_global) << global;
    EXPECT_EQ(ObjectExists(L"Local\\" + wide + L"_MTX", wide + L"_CTRL"), !is_global) << global;
    HANDLE version = OpenFileMappingW(FILE_MAP_READ, FALSE, ((is_global ? L"Global\\" : L"") + wide + L"_0").c_str());
    EXPECT_NE(version, nullptr) << global;
    if (version != nullptr) CloseHandle(version);
    EXPECT_TRUE(PeerControl::Open(name, is_global).has_value());
  }
}

// Tests that a backing file's path is the temporary directory plus "<name>_<slot>", and that a name
// that could point outside that directory or at another object gets no path at all.
TEST(HeapNames, BackingFilePathSafeForm) {
  const std::wstring temp = TempDirectory();
  struct Case {
    const char *name;
    bool safe;
  } cases[] = {
      {"cfg", true},      {"a.b", true},     {"..a", true},     {".a.", true},     {"con", true},
      {"COM10.x", true},  {"nul_", true},    {"a b", true},     {"a/b", false},    {"../x", false},
      {"/", false},       {".", false},      {"..", false},     {"...", false},    {"C:x", false},
      {"a:b", false},     {"a*b", false},    {"a?b", false},    {"a|b", false},    {"a<b", false},
      {"a>b", false},     {"a\"b", false},   {"\x01x", false},  {"con.txt", false}, {"NUL.x", false},
      {"com1.a", false},  {"LPT9.x", false}, {"CON .x", false}, {"conout$.x", false},
  };
  for (const auto &c : cases) {
    qel::BackingPath path;
    const bool made = qel::BackingFilePath(c.name, 5, &path);
    EXPECT_EQ(made, c.safe) << c.name;
    if (made) {
      EXPECT_EQ(std::wstring(path.text), temp + Widen(c.name) + L"_5") << c.name;
    }
  }
  qel::BackingPath path;
  EXPECT_FALSE(qel::BackingFilePath("cfg", -1, &path));
  EXPECT_FALSE(qel::BackingFilePath("cfg", 64, &path));
  EXPECT_FALSE(qel::BackingFilePath(nullptr, 0, &path));
}

DWORD WINAPI FailingTempPath(DWORD, wchar_t *) { return 0; }
DWORD WINAPI OversizedTempPath(DWORD, wchar_t *) { return 300; }
// A directory of `length` characters ("C:\ddd...\"), written as far as the buffer holds it.
template <DWORD length>
DWORD WINAPI TempPathOf(DWORD capacity, wchar_t *buffer) {
  for (DWORD i = 0; i < length && i < capacity; ++i) buffer[i] = i < 3 ? L"C:\\"[i] : i + 1 == length ? L'\\' : L'd';
  if (length < capacity) buffer[length] = L'\0';
  return length;
}

// Tests that a temporary directory that cannot be read in 260 characters (a failed query, one that
// needs more room, one that filled all 260 without room for the terminator) makes the path relative
// to the current directory instead of using a truncated or stale buffer, and that 259 characters
// are still used.
TEST(HeapNames, BackingFilePathWithoutTempDirectory) {
  for (qel::TempPathQuery query : {&FailingTempPath, &OversizedTempPath, &TempPathOf<260>, &TempPathOf<261>}) {
    qel::SetTempPathQueryForTest(query);
    qel::BackingPath path;
    EXPECT_TRUE(qel::BackingFilePath("cfg", 3, &path));
    EXPECT_STREQ(path.text, L"cfg_3");
  }
  qel::SetTempPathQueryForTest(&TempPathOf<259>);
  qel::BackingPath path;
  EXPECT_TRUE(qel::BackingFilePath("cfg", 3, &path));
  wchar_t directory[260] = {};
  TempPathOf<259>(260, directory);
  EXPECT_EQ(std::wstring(path.text), std::wstring(directory) + L"cfg_3");
  qel::SetTempPathQueryForTest(nullptr);
}

// Writes a live marker at the address (when that page is writable) so that only the memory test
// decides the outcome.
void PlantMarker(char *address) { *reinterpret_cast<uint32_t *>(address) = qel::HeapHandleMarker; }

// Tests that handle validation reads no byte that could fault: unmapped, reserved, no-access, guard
// and read-only memory, records straddling into such pages and ranges that wrap around the address
// space are all refused, and a guard page is left armed.
TEST(HeapHandles, ValidationNeverFaults) {
  qeltest::TestPages pages;
  // A marked record at the end of the committed page, running into the no-access page.
  char *straddling = pages.page(1) - 8;
  PlantMarker(straddling);
  // A marked record copied into the read-only page: readable, not writable.
  DWORD old;
  VirtualProtect(pages.page(3), pages.size(), PAGE_READWRITE, &old);
  PlantMarker(pages.page(3));
  VirtualProtect(pages.page(3), pages.size(), PAGE_READONLY, &old);
  PlantMarker(pages.page(0));

  const void *refused[] = {
      nullptr,
      reinterpret_cast<void *>(1),
      reinterpret_cast<void *>(0x1000),
      reinterpret_cast<void *>(0xFFFFFFF0u),
      reinterpret_cast<void *>(0xFFFFFFFFu),
      reinterpret_cast<void *>(0x80000000u),
      straddling,
      pages.page(1),
      pages.page(2),
      pages.page(3),
      pages.page(4),
      pages.page(4) - 2,
  };
  for (const void *address : refused) EXPECT_EQ(qel::IsValidHeapHandle(address), 0) << address;
  EXPECT_TRUE(pages.GuardStillArmed());

  EXPECT_EQ(qel::IsValidHeapHandle(pages.page(0)), 1) << "a marked, writable record";
}

}  // namespace
