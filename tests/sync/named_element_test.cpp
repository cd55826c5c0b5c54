// Named elements through the exports, on the process-wide table "rmlocks" read from outside: one
// entry per name whatever its letter case, last error 183 on opening, the name leaving the index with
// its last handle; and the process's reference to the table (SyncTableGate), checked in child
// processes that start without a table.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "qel_locks.h"
#include "sync_test_util.h"

namespace {

using namespace synctest;

// Tests that two creations of one name (the second in other letter case) give two handles on one
// entry with two references, the second leaving 183; the entry keeps the name as first stored, and
// leaves the index with the last destruction.
TEST(NamedElement, OneEntryPerNameIgnoringCase) {
  const std::wstring name = L"Mixed" + UniqueElementName(L"n");
  std::wstring other = name;
  for (wchar_t &c : other) c = static_cast<wchar_t>(towupper(c));
  Element first = Element::Named(name);
  ASSERT_TRUE(first);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  Element second = Element::Named(other);
  ASSERT_TRUE(second);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(first.get(), second.get());

  auto peer = PeerTable::Open();
  ASSERT_TRUE(peer.has_value());
  const uint32_t entry = peer->Find(name).value_or(0);
  ASSERT_NE(entry, 0u);
  EXPECT_EQ(peer->Find(other).value_or(0), entry);
  EXPECT_EQ(peer->References(entry), 2u);
  EXPECT_EQ(peer->Name(entry), name);

  // One lock: an exclusive hold through one handle is the owner's nested hold through the other.
  ASSERT_EQ(QAdquireSyncExclusive(first.get()), 1);
  ASSERT_EQ(QAdquireSyncLite(second.get()), 1);
  EXPECT_EQ(peer->EntryWords(entry, name), (Words{-2, GetCurrentThreadId(), 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(second.get()), 1);
  ASSERT_EQ(QReleaseSyncLite(first.get()), 1);

  first.reset();
  EXPECT_EQ(peer->References(entry), 1u);
  second.reset();
  EXPECT_FALSE(peer->Find(name).has_value());
}

// Tests the narrow creation: a NULL name makes a local element, a narrow name a named one whose
// entry carries the converted name; an empty name, narrow or wide, makes nothing.
TEST(NamedElement, NarrowAndEmptyNames) {
  Element local;
  ASSERT_EQ(QCreateSyncElement(local.address(), nullptr, nullptr, 0), 1);
  EXPECT_EQ(static_cast<qel::SyncElement *>(local.get())->kind, qel::SyncKindLocal);
  const std::wstring wide = UniqueElementName(L"narrow");
  Element named;
  ASSERT_EQ(QCreateSyncElement(named.address(), Narrow(wide).c_str(), nullptr, 0), 1);
  EXPECT_EQ(static_cast<qel::SyncElement *>(named.get())->kind, qel::SyncKindCrossProcess);
  auto peer = PeerTable::Open();
  ASSERT_TRUE(peer.has_value());
  EXPECT_TRUE(peer->Find(wide).has_value());

  QelSyncElement untouched = reinterpret_cast<QelSyncElement>(0x1234);
  SetLastError(0);
  EXPECT_EQ(QCreateSyncElement(&untouched, "", nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(TCreateSyncElement(&untouched, L"", nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(untouched, reinterpret_cast<QelSyncElement>(0x1234));
}

// ---- the process's table reference, in children that start with none

bool GateIs(int32_t value) {
  return qel::SyncTableGate == value && (value == 0) == (qel::CurrentSyncTable == nullptr);
}

// The gate counts one user per live handle; the last destruction closes the table; a failed creation
// (a name of 40 units) that opened the table closes it again, and the next creation reopens it.
QEL_CHILD_ROLE(sync_gate_lifecycle) {
  QEL_CHILD_CHECK(GateIs(0), 10);
  Element a = Element::Named(UniqueElementName(L"g"));
  QEL_CHILD_CHECK(a && GateIs(2), 11);
  Element b = Element::Named(UniqueElementName(L"g"));
  QEL_CHILD_CHECK(b && GateIs(3), 12);
  a.reset();
  QEL_CHILD_CHECK(GateIs(2), 13);
  b.reset();
  QEL_CHILD_CHECK(GateIs(0), 14);
  Element local = Element::Local();
  QEL_CHILD_CHECK(local && GateIs(0), 15);
  std::wstring too_long = UniqueElementName(L"g");
  too_long.resize(40, L'x');
  QEL_CHILD_CHECK(!Element::Named(too_long) && GetLastError() == ERROR_INVALID_NAME && GateIs(0), 16);
  Element again = Element::Named(UniqueElementName(L"g"));
  QEL_CHILD_CHECK(again && GateIs(2), 17);
  again.reset();
  QEL_CHILD_CHECK(GateIs(0), 18);
  return 0;
}

// The first named creation decides the table: a later creation with scope 1 still works on the
// session table that scope 0 opened, and its objects are made in the table's scope.
QEL_CHILD_ROLE(sync_scope_of_first_creation) {
  Element first = Element::Named(UniqueElementName(L"s0"), 0);
  QEL_CHILD_CHECK(first, 20);
  const std::wstring name = UniqueElementName(L"s1");
  Element second = Element::Named(name, 1);
  QEL_CHILD_CHECK(second, 21);
  auto peer = PeerTable::Open();
  QEL_CHILD_CHECK(peer.has_value() && peer->Find(name).has_value(), 22);
  HANDLE local = OpenMutexW(SYNCHRONIZE, FALSE, (L"Local\\" + name).c_str());
  HANDLE global = OpenMutexW(SYNCHRONIZE, FALSE, (L"Global\\" + name).c_str());
  const bool placed = local != nullptr && global == nullptr;
  if (local != nullptr) CloseHandle(local);
  if (global != nullptr) CloseHandle(global);
  QEL_CHILD_CHECK(placed, 23);
  return 0;
}

HANDLE GateBusySeen = nullptr;
void NoteGateBusy() { SetEvent(GateBusySeen); }

// A thread that finds the gate busy and then sees it come back as 0 (another thread closed the table
// meanwhile) opens the table itself instead of failing.
QEL_CHILD_ROLE(sync_gate_closed_while_waiting) {
  QEL_CHILD_CHECK(GateIs(0), 30);
  GateBusySeen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  qel::SyncHooksForTest.gate_busy.store(&NoteGateBusy);
  QInterlockedExchange(&qel::SyncTableGate, 1);  // as if another thread were closing the table
  const std::wstring name = UniqueElementName(L"gb");
  QelSyncElement element = nullptr;
  AsyncCall creation([&] { return TCreateSyncElement(&element, name.c_str(), nullptr, 0); });
  QEL_CHILD_CHECK(WaitForSingleObject(GateBusySeen, kStepTimeoutMs) == WAIT_OBJECT_0, 31);
  QEL_CHILD_CHECK(!creation.FinishedYet(), 32);
  QInterlockedExchange(&qel::SyncTableGate, 0);  // ... and had closed it
  QEL_CHILD_CHECK(creation.Finished() && creation.result() == 1, 33);
  QEL_CHILD_CHECK(GateIs(2), 34);
  QEL_CHILD_CHECK(QDestroySyncElement(&element) == 1 && GateIs(0), 35);
  return 0;
}

// Tests the table reference's life cycle, the scope of the first creation, and the gate closed while
// a thread waited for it, each in a process of its own.
TEST(NamedElement, ProcessTableReference) {
  for (const wchar_t *role :
       {L"sync_gate_lifecycle", L"sync_scope_of_first_creation", L"sync_gate_closed_while_waiting"}) {
    ScopedChild child(qeltest::SpawnChild(role));
    ASSERT_TRUE(child->started());
    EXPECT_EQ(child->Wait(kStepTimeoutMs), 0) << Narrow(role);
  }
}

}  // namespace
