// The sync element exports called through the import library, as a product module calls them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "qelalloc.h"

namespace {

// Tests that QReleaseSyncExclusive is QReleaseSyncLite under a second name, and that both give back
// holds of either kind.
TEST(LinkedSync, ReleaseHasTwoNames) {
  HMODULE module = GetModuleHandleW(L"qelalloc.dll");
  ASSERT_NE(module, nullptr);
  FARPROC lite = GetProcAddress(module, "QReleaseSyncLite");
  ASSERT_NE(lite, nullptr);
  EXPECT_EQ(GetProcAddress(module, "QReleaseSyncExclusive"), lite);

  QelSyncElement element = nullptr;
  ASSERT_EQ(QCreateSyncElement(&element, nullptr, nullptr, 0), 1);
  ASSERT_EQ(QAdquireSyncLite(element), 1);
  EXPECT_EQ(QReleaseSyncExclusive(element), 1);
  ASSERT_EQ(QAdquireSyncExclusive(element), 1);
  EXPECT_EQ(QReleaseSyncLite(element), 1);
  EXPECT_EQ(QReleaseSyncExclusive(element), 0);
  EXPECT_EQ(QDestroySyncElement(&element), 1);
  EXPECT_EQ(element, nullptr);
}

// Tests a named element through the DLL: two handles on one name share a lock (183 for the second),
// with nesting, conversions and the release of a free lock refused.
TEST(LinkedSync, NamedElementThroughTheDll) {
  const std::string name =
      "dll" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount());
  QelSyncElement first = nullptr, second = nullptr;
  ASSERT_EQ(QCreateSyncElement(&first, name.c_str(), nullptr, 0), 1);
  ASSERT_EQ(QCreateSyncElement(&second, name.c_str(), nullptr, 0), 1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_EQ(QAdquireSyncExclusive(first), 1);
  EXPECT_EQ(QAdquireSyncLite(second), 1) << "the owner's nested hold, through the other handle";
  EXPECT_EQ(QSyncExclusiveToShared(second), 1);
  EXPECT_EQ(QSyncSharedToExclusive(first), 1);
  EXPECT_EQ(QReleaseSyncExclusive(first), 1);
  SetLastError(0);
  EXPECT_EQ(QReleaseSyncLite(second), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(QDestroySyncElement(&first), 1);
  EXPECT_EQ(QDestroySyncElement(&second), 1);
}

// Tests bad input across the boundary: NULL and foreign handles and variables get 0.
TEST(LinkedSync, BadInput) {
  int not_an_element[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  for (QelSyncElement bad :
       {static_cast<QelSyncElement>(nullptr), static_cast<QelSyncElement>(not_an_element)}) {
    EXPECT_EQ(QAdquireSyncLite(bad), 0);
    EXPECT_EQ(QAdquireSyncExclusive(bad), 0);
    EXPECT_EQ(QReleaseSyncLite(bad), 0);
    EXPECT_EQ(QReleaseSyncExclusive(bad), 0);
    EXPECT_EQ(QSyncExclusiveToShared(bad), 0);
    EXPECT_EQ(QSyncSharedToExclusive(bad), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    QelSyncElement variable = bad;
    EXPECT_EQ(QDestroySyncElement(&variable), 0);
  }
  EXPECT_EQ(QDestroySyncElement(nullptr), 0);
  EXPECT_EQ(QCreateSyncElement(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(TCreateSyncElement(nullptr, L"x", nullptr, 0), 0);
  QelSyncElement untouched = nullptr;
  EXPECT_EQ(QCreateSyncElement(&untouched, "", nullptr, 0), 0);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(not_an_element[0], 0);
}

}  // namespace
