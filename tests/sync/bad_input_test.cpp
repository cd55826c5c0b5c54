// Bad input to every export: handles that are not live elements, handle variables and names that
// cannot be read or written, names and scopes the table cannot take, unreadable security
// attributes. Each gets 0 with its last error and changes nothing (memory compared byte for byte,
// guard pages still armed), and a live element beside them keeps working.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel_sortedset.h"
#include "support/test_pages.h"
#include "sync_test_util.h"

namespace {

using namespace synctest;
using qeltest::TestPages;

using Operation = int32_t (*)(QelSyncElement);
struct NamedOperation {
  const char *name;
  Operation op;
};
const NamedOperation kOperations[] = {
    {"QAdquireSyncLite", &QAdquireSyncLite},
    {"QAdquireSyncExclusive", &QAdquireSyncExclusive},
    {"QReleaseSyncLite", &QReleaseSyncLite},
    {"QSyncExclusiveToShared", &QSyncExclusiveToShared},
    {"QSyncSharedToExclusive", &QSyncSharedToExclusive},
};

struct BadHandle {
  std::string what;
  void *pointer;
  size_t readable_bytes;  // compared before and after; 0 when the memory cannot be read
};

// Tests every lock operation and QDestroySyncElement on handles that are not live elements: NULL,
// a destroyed element, copies of live records elsewhere, garbage words (also with a valid kind word),
// another family's record, pointers into the middle of a live record, and no-access, guard, reserved
// and read-only pages. Each returns 0 with ERROR_INVALID_HANDLE, nothing is written, and the live
// elements whose records were copied are unchanged and still work.
TEST(SyncBadInput, OperationsRefuseWhatIsNotALiveElement) {
  TestPages pages;
  Element local = Element::Local();
  Element named = Element::Named(UniqueElementName(L"bad"));
  ASSERT_TRUE(local && named);

  QelSyncElement destroyed = nullptr;
  ASSERT_EQ(TCreateSyncElement(&destroyed, nullptr, nullptr, 0), 1);
  QelSyncElement destroyed_copy = destroyed;
  ASSERT_EQ(QDestroySyncElement(&destroyed), 1);
  EXPECT_EQ(destroyed, nullptr);

  alignas(8) unsigned char local_copy[sizeof(qel::SyncElement)];
  alignas(8) unsigned char named_copy[sizeof(qel::SyncElement)];
  std::memcpy(local_copy, local.get(), sizeof local_copy);
  std::memcpy(named_copy, named.get(), sizeof named_copy);
  std::vector<uint32_t> garbage(64);
  std::mt19937 random(7);
  for (uint32_t &word : garbage) word = random();
  std::vector<uint32_t> kind0 = garbage, kind1 = garbage;
  kind0[0] = qel::SyncKindLocal;
  kind1[0] = qel::SyncKindCrossProcess;
  SortedSet *set = QSETInitialize();
  ASSERT_NE(set, nullptr);
  DWORD old;
  VirtualProtect(pages.page(TestPages::kReadOnly), pages.size(), PAGE_READWRITE, &old);
  std::memcpy(pages.page(TestPages::kReadOnly), local.get(), sizeof(qel::SyncElement));
  VirtualProtect(pages.page(TestPages::kReadOnly), pages.size(), PAGE_READONLY, &old);

  const std::vector<BadHandle> handles = {
      {"NULL", nullptr, 0},
      {"destroyed element", destroyed_copy, 0},
      {"copy of a local record", local_copy, sizeof local_copy},
      {"copy of a named record", named_copy, sizeof named_copy},
      {"garbage", garbage.data(), garbage.size() * 4},
      {"garbage with kind 0", kind0.data(), kind0.size() * 4},
      {"garbage with kind 1", kind1.data(), kind1.size() * 4},
      {"sorted set", set, 16},
      {"inside a live record (+4)", static_cast<char *>(local.get()) + 4, 16},
      {"misaligned (+1)", static_cast<char *>(named.get()) + 1, 16},
      {"small integer", reinterpret_cast<void *>(8), 0},
      {"no-access page", pages.page(TestPages::kNoAccess), 0},
      {"guard page", pages.page(TestPages::kGuard), 0},
      {"reserved page", pages.page(TestPages::kReserved), 0},
      {"read-only copy of a local record", pages.page(TestPages::kReadOnly), sizeof(qel::SyncElement)},
  };
  const Words local_words = ReadWords(local.get());
  const Words named_words = ReadWords(named.get());
  for (const BadHandle &bad : handles) {
    SCOPED_TRACE(bad.what);
    const std::string before(static_cast<const char *>(bad.pointer), bad.readable_bytes);
    for (const NamedOperation &operation : kOperations) {
      SetLastError(0);
      EXPECT_EQ(operation.op(bad.pointer), 0) << operation.name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << operation.name;
    }
    QelSyncElement variable = bad.pointer;
    SetLastError(0);
    EXPECT_EQ(QDestroySyncElement(&variable), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(variable, bad.pointer);
    EXPECT_EQ(std::string(static_cast<const char *>(bad.pointer), bad.readable_bytes), before);
  }
  EXPECT_TRUE(pages.GuardStillArmed());
  EXPECT_EQ(ReadWords(local.get()), local_words);
  EXPECT_EQ(ReadWords(named.get()), named_words);
  for (QelSyncElement live : {local.get(), named.get()}) {
    EXPECT_EQ(QAdquireSyncExclusive(live), 1);
    EXPECT_EQ(QReleaseSyncLite(live), 1);
  }
  QSETFree(set);
}

// Tests creation and destruction with handle variables that cannot be used: NULL, read-only,
// no-access and guard pages. Nothing is created (no table reference is left behind) and nothing is
// written; a live element whose variable is read-only is not destroyed.
TEST(SyncBadInput, HandleVariablesThatCannotBeWritten) {
  TestPages pages;
  const int32_t gate = qel::SyncTableGate;
  const std::wstring name = UniqueElementName(L"var");
  const std::vector<std::pair<const char *, QelSyncElement *>> variables = {
      {"NULL", nullptr},
      {"read-only page", reinterpret_cast<QelSyncElement *>(pages.page(TestPages::kReadOnly))},
      {"no-access page", reinterpret_cast<QelSyncElement *>(pages.page(TestPages::kNoAccess))},
      {"guard page", reinterpret_cast<QelSyncElement *>(pages.page(TestPages::kGuard))},
  };
  for (const auto &[what, variable] : variables) {
    SCOPED_TRACE(what);
    for (const wchar_t *wide : {static_cast<const wchar_t *>(nullptr), name.c_str()}) {
      SetLastError(0);
      EXPECT_EQ(TCreateSyncElement(variable, wide, nullptr, 0), 0);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(QCreateSyncElement(variable, Narrow(name).c_str(), nullptr, 0), 0);
    EXPECT_EQ(QDestroySyncElement(variable), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(pages.GuardStillArmed());
  EXPECT_EQ(qel::SyncTableGate, gate);
  auto peer = PeerTable::Open();
  if (peer.has_value()) {
    EXPECT_FALSE(peer->Find(name).has_value());
  }

  Element live = Element::Local();
  DWORD old;
  auto *read_only = reinterpret_cast<QelSyncElement *>(pages.page(TestPages::kReadOnly));
  VirtualProtect(read_only, pages.size(), PAGE_READWRITE, &old);
  *read_only = live.get();
  VirtualProtect(read_only, pages.size(), PAGE_READONLY, &old);
  EXPECT_EQ(QDestroySyncElement(read_only), 0);
  EXPECT_EQ(QAdquireSyncLite(live.get()), 1) << "still live";
  EXPECT_EQ(QReleaseSyncLite(live.get()), 1);
}

// Tests names and arguments a named creation cannot take: unreadable wide and narrow names (also a
// name whose terminator lies on a no-access page), empty and over-long names, a narrow name the
// locale cannot convert, a scope other than 0 or 1, and unreadable security attributes. Each gives
// 0 with its last error, the variable keeps its value, and no table reference is left behind.
TEST(SyncBadInput, NamesAndArgumentsOfNamedCreation) {
  TestPages pages;
  const int32_t gate = qel::SyncTableGate;
  // 39 units that run up to a no-access page: the terminator cannot be read.
  auto *edge = reinterpret_cast<wchar_t *>(pages.page(TestPages::kNoAccess)) - 39;
  for (int i = 0; i < 39; ++i) edge[i] = L'e';
  std::wstring forty = UniqueElementName(L"n");
  forty.resize(40, L'z');
  const std::string long_narrow(200, 'n');
  const std::string forty_narrow = Narrow(forty);
  SECURITY_ATTRIBUTES bad_descriptor{sizeof(SECURITY_ATTRIBUTES), pages.page(TestPages::kNoAccess),
                                     FALSE};
  const std::wstring good = UniqueElementName(L"n");

  struct WideCase {
    const char *what;
    const wchar_t *name;
    SECURITY_ATTRIBUTES *attributes;
    int32_t scope;
    DWORD error;
  };
  const WideCase wide_cases[] = {
      {"no-access name", reinterpret_cast<const wchar_t *>(pages.page(TestPages::kNoAccess)), nullptr, 0,
       ERROR_INVALID_PARAMETER},
      {"guard-page name", reinterpret_cast<const wchar_t *>(pages.page(TestPages::kGuard)), nullptr, 0,
       ERROR_INVALID_PARAMETER},
      {"reserved-page name", reinterpret_cast<const wchar_t *>(pages.page(TestPages::kReserved)),
       nullptr, 0, ERROR_INVALID_PARAMETER},
      {"terminator on a no-access page", edge, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"empty name", L"", nullptr, 0, ERROR_INVALID_NAME},
      {"40 units", forty.c_str(), nullptr, 0, ERROR_INVALID_NAME},
      {"scope 2", good.c_str(), nullptr, 2, ERROR_INVALID_PARAMETER},
      {"scope -1", good.c_str(), nullptr, -1, ERROR_INVALID_PARAMETER},
      {"no-access attributes", good.c_str(),
       reinterpret_cast<SECURITY_ATTRIBUTES *>(pages.page(TestPages::kNoAccess)), 0,
       ERROR_INVALID_PARAMETER},
      {"no-access descriptor", good.c_str(), &bad_descriptor, 0, ERROR_INVALID_PARAMETER},
  };
  const QelSyncElement sentinel = reinterpret_cast<QelSyncElement>(0x5A5A5A58);
  for (const WideCase &c : wide_cases) {
    SCOPED_TRACE(c.what);
    QelSyncElement variable = sentinel;
    SetLastError(0);
    EXPECT_EQ(TCreateSyncElement(&variable, c.name, c.attributes, c.scope), 0);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(variable, sentinel);
    EXPECT_EQ(qel::SyncTableGate, gate);
  }

  struct NarrowCase {
    const char *what;
    const char *locale;
    const char *name;
    DWORD error;
  };
  const NarrowCase narrow_cases[] = {
      {"no-access name", "C", pages.page(TestPages::kNoAccess), ERROR_INVALID_PARAMETER},
      {"guard-page name", "C", pages.page(TestPages::kGuard), ERROR_INVALID_PARAMETER},
      {"empty name", "C", "", ERROR_INVALID_NAME},
      {"200 bytes", "C", long_narrow.c_str(), ERROR_INVALID_NAME},
      {"40 characters", "C", forty_narrow.c_str(), ERROR_INVALID_NAME},
      {"incomplete double-byte character", ".932", "ab\x82", ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const NarrowCase &c : narrow_cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(setlocale(LC_ALL, c.locale), nullptr);
    QelSyncElement variable = sentinel;
    SetLastError(0);
    EXPECT_EQ(QCreateSyncElement(&variable, c.name, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(variable, sentinel);
    setlocale(LC_ALL, "C");
  }
  EXPECT_TRUE(pages.GuardStillArmed());
  EXPECT_EQ(qel::SyncTableGate, gate);

  // A scope outside 0 and 1 does not matter to a local element.
  Element local;
  EXPECT_EQ(TCreateSyncElement(local.address(), nullptr, nullptr, 7), 1);
}

void FailLockAllocation(QelLockHandle *slot) { *slot = nullptr; }

// Tests that a local element whose critical section cannot be allocated is not created (the lock's
// set-up does not report the failure itself: a seam stands in for the allocation), and that
// nothing made on the way is left open.
TEST(SyncBadInput, LocalCreationWithoutCriticalSection) {
  qel::SyncHooksForTest.initialize_lock.store(&FailLockAllocation);
  DWORD handles_before = 0, handles_after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles_before);
  QelSyncElement variable = nullptr;
  SetLastError(0);
  const int32_t made = TCreateSyncElement(&variable, nullptr, nullptr, 0);
  const DWORD error = GetLastError();
  GetProcessHandleCount(GetCurrentProcess(), &handles_after);
  qel::SyncHooksForTest.initialize_lock.store(nullptr);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(variable, nullptr);
  EXPECT_EQ(handles_after, handles_before);
}

// Tests that two threads destroying one element at once destroy it exactly once.
TEST(SyncBadInput, ConcurrentDestructionOfOneElement) {
  for (int round = 0; round < 20; ++round) {
    QelSyncElement element = nullptr;
    ASSERT_EQ(TCreateSyncElement(&element, nullptr, nullptr, 0), 1);
    QelSyncElement first = element, second = element;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    AsyncCall a([&] {
      WaitForSingleObject(go, kStepTimeoutMs);
      return QDestroySyncElement(&first);
    });
    AsyncCall b([&] {
      WaitForSingleObject(go, kStepTimeoutMs);
      return QDestroySyncElement(&second);
    });
    SetEvent(go);
    ASSERT_TRUE(a.Finished() && b.Finished());
    EXPECT_EQ(a.result() + b.result(), 1);
    CloseHandle(go);
  }
}

}  // namespace
