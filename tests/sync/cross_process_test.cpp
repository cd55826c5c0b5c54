// Named elements between real processes: the test program starts copies of itself that run a script
// of steps on one name, stepped by named events; the lock words are read from the shared table from
// outside, as a peer would. A process killed inside an element's or the table's guard leaves the
// mutex abandoned, and the others carry on.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "sync_test_util.h"

namespace {

using namespace synctest;

// Thread ids the children report, in a small section "<base>_ids" the parent makes.
class ReportedIds {
 public:
  explicit ReportedIds(const std::wstring &base, bool create) {
    const std::wstring name = base + L"_ids";
    mapping_ =
        create ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str())
               : OpenFileMappingW(FILE_MAP_WRITE | FILE_MAP_READ, FALSE, name.c_str());
    if (mapping_ != nullptr) {
      ids_ = static_cast<volatile DWORD *>(
          MapViewOfFile(mapping_, FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, 0));
    }
  }
  ~ReportedIds() {
    if (ids_ != nullptr) UnmapViewOfFile(const_cast<DWORD *>(ids_));
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }
  bool ok() const { return ids_ != nullptr; }
  DWORD get(int slot) const { return ids_[slot]; }
  void set(int slot, DWORD id) { ids_[slot] = id; }

 private:
  HANDLE mapping_ = nullptr;
  volatile DWORD *ids_ = nullptr;
};

HANDLE ParkedForever = nullptr;
std::wstring ParkBase;
// Seam hook of a child that must die inside a guard: says so, then never leaves it.
void ParkInsideGuard() {
  Signal(ParkBase, L"inside");
  WaitForSingleObject(ParkedForever, kStepTimeoutMs * 4);
}

// argv: element name, event base, steps. Steps: create (the element; "create183" also expects the
// name to exist already), lite, excl, rel, x2s, s2x, signal:<tag>, await:<tag>, tid:<slot>, park
// (the next operation stops inside its element mutex), destroy. A failed step ends the child with
// 10 + its number.
QEL_CHILD_ROLE(sync_script) {
  const std::wstring name = argv[0];
  const std::wstring base = argv[1];
  QelSyncElement element = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::wstring step = argv[i];
    const int failed = 10 + i;
    auto op_ok = [&](int32_t (*op)(QelSyncElement)) { return op(element) == 1; };
    bool ok = true;
    if (step == L"create" || step == L"create183") {
      ok = TCreateSyncElement(&element, name.c_str(), nullptr, 0) == 1 &&
           (step == L"create" || GetLastError() == ERROR_ALREADY_EXISTS);
    } else if (step == L"lite") {
      ok = op_ok(&QAdquireSyncLite);
    } else if (step == L"excl") {
      ok = op_ok(&QAdquireSyncExclusive);
    } else if (step == L"rel") {
      ok = op_ok(&QReleaseSyncLite);
    } else if (step == L"x2s") {
      ok = op_ok(&QSyncExclusiveToShared);
    } else if (step == L"s2x") {
      ok = op_ok(&QSyncSharedToExclusive);
    } else if (step.rfind(L"signal:", 0) == 0) {
      Signal(base, step.substr(7).c_str());
    } else if (step.rfind(L"await:", 0) == 0) {
      ok = AwaitSignal(base, step.substr(6).c_str(), kStepTimeoutMs * 2);
    } else if (step.rfind(L"tid:", 0) == 0) {
      ReportedIds ids(base, false);
      ok = ids.ok();
      if (ok) ids.set(_wtoi(step.substr(4).c_str()), GetCurrentThreadId());
    } else if (step == L"park") {
      ParkBase = base;
      ParkedForever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      qel::SyncHooksForTest.element_guard_held.store(&ParkInsideGuard);
    } else if (step == L"destroy") {
      ok = QDestroySyncElement(&element) == 1;
    } else {
      ok = false;
    }
    if (!ok) return failed;
  }
  return 0;
}

class NamedAcrossProcesses : public testing::Test {
 protected:
  void SetUp() override {
    name_ = UniqueElementName(L"xp");
    base_ = name_ + L"_ev";
    element_ = Element::Named(name_);
    ASSERT_TRUE(element_);
    auto peer = PeerTable::Open();
    ASSERT_TRUE(peer.has_value());
    peer_.emplace(std::move(*peer));
    entry_ = peer_->Find(name_).value_or(0);
    ASSERT_NE(entry_, 0u);
  }
  ScopedChild Spawn(std::vector<std::wstring> steps) {
    steps.insert(steps.begin(), {name_, base_});
    ScopedChild child(qeltest::SpawnChild(L"sync_script", steps));
    EXPECT_TRUE(child->started());
    return child;
  }
  Words words() const { return peer_->EntryWords(entry_, name_); }
  bool AwaitPeerWords(bool (*condition)(const Words &)) {
    return WaitUntil([&] { return condition(words()); });
  }
  QelSyncElement h() const { return element_.get(); }

  std::wstring name_, base_;
  Element element_;
  std::optional<PeerTable> peer_;
  uint32_t entry_ = 0;
};

// Tests that two processes that opened one name share its entry (two references, 183 in the second),
// and that an exclusive hold in one makes a shared acquire in the other wait until the release.
TEST_F(NamedAcrossProcesses, ExclusiveHoldBlocksSharedAcquireInAnotherProcess) {
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  auto child = Spawn(
      {L"create183", L"signal:opened", L"lite", L"signal:admitted", L"await:done", L"rel", L"destroy"});
  ASSERT_TRUE(AwaitSignal(base_, L"opened")) << "child exit " << child->Wait(0);
  EXPECT_EQ(peer_->References(entry_), 2u);
  ASSERT_TRUE(AwaitPeerWords([](const Words &w) { return w.waitingReaders == 1; }))
      << "the child's reader never queued: " << words();
  EXPECT_FALSE(AwaitSignal(base_, L"admitted", 0));
  EXPECT_EQ(words(), (Words{-1, GetCurrentThreadId(), 1, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_TRUE(AwaitSignal(base_, L"admitted")) << "child exit " << child->Wait(0);
  EXPECT_EQ(words(), (Words{1, 0, 0, 0}));
  Signal(base_, L"done");
  EXPECT_EQ(child->Wait(kStepTimeoutMs), 0);
  EXPECT_EQ(words(), (Words{0, 0, 0, 0}));
  EXPECT_EQ(peer_->References(entry_), 1u);
}

// Tests with three other processes: readers of two processes that arrive while a writer of a third
// waits queue behind it (although the lock is only shared); the release hands the lock to the
// writer, and the writer's release admits both readers at once.
TEST_F(NamedAcrossProcesses, ReadersQueuedBehindWaitingWriterAdmittedTogether) {
  ReportedIds ids(base_, true);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  auto writer = Spawn({L"create", L"tid:0", L"excl", L"signal:wgot", L"await:wrel", L"rel", L"destroy"});
  ASSERT_TRUE(AwaitPeerWords([](const Words &w) { return w.waitingWriters == 1; }))
      << "writer exit " << writer->Wait(0) << " " << words();
  auto reader1 = Spawn({L"create", L"lite", L"signal:r1", L"await:rrel", L"rel", L"destroy"});
  auto reader2 = Spawn({L"create", L"lite", L"signal:r2", L"await:rrel", L"rel", L"destroy"});
  ASSERT_TRUE(AwaitPeerWords([](const Words &w) { return w.waitingReaders == 2; })) << words();
  EXPECT_EQ(words(), (Words{1, 0, 2, 1})) << "new readers wait behind the writer";

  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_TRUE(AwaitSignal(base_, L"wgot")) << "writer exit " << writer->Wait(0);
  EXPECT_EQ(words(), (Words{-1, ids.get(0), 2, 0}));
  EXPECT_FALSE(AwaitSignal(base_, L"r1", 0) || AwaitSignal(base_, L"r2", 0));

  Signal(base_, L"wrel");
  ASSERT_TRUE(AwaitSignal(base_, L"r1") && AwaitSignal(base_, L"r2"));
  EXPECT_EQ(words(), (Words{2, 0, 0, 0}));
  Signal(base_, L"rrel");
  for (ScopedChild *child : {&writer, &reader1, &reader2}) EXPECT_EQ((*child)->Wait(kStepTimeoutMs), 0);
  EXPECT_EQ(words(), (Words{0, 0, 0, 0}));
}

// Tests the lock words as a peer reads them: the exclusive owner's shared acquire nests (-2, owner
// this thread); exclusive to shared with readers of three processes waiting leaves state 4 and wakes
// them all; a release of the free lock returns 0 and leaves the entry's bytes as they were.
TEST_F(NamedAcrossProcesses, LockWordsSeenFromOutside) {
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  EXPECT_EQ(words(), (Words{-2, GetCurrentThreadId(), 0, 0}));
  std::vector<ScopedChild> readers;
  for (const wchar_t *tag : {L"a", L"b", L"c"}) {
    readers.push_back(
        Spawn({L"create", L"lite", std::wstring(L"signal:") + tag, L"await:end", L"rel", L"destroy"}));
  }
  ASSERT_TRUE(AwaitPeerWords([](const Words &w) { return w.waitingReaders == 3; })) << words();
  ASSERT_EQ(QSyncExclusiveToShared(h()), 1);
  EXPECT_EQ(words(), (Words{4, 0, 0, 0}));
  for (const wchar_t *tag : {L"a", L"b", L"c"}) EXPECT_TRUE(AwaitSignal(base_, tag)) << tag;
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  Signal(base_, L"end");
  for (ScopedChild &child : readers) EXPECT_EQ(child->Wait(kStepTimeoutMs), 0);

  const std::string before = peer_->Bytes(entry_, 104);
  SetLastError(0);
  EXPECT_EQ(QReleaseSyncLite(h()), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(peer_->Bytes(entry_, 104), before);
}

// Tests a process killed while an operation of it holds the element mutex: the next operation here
// gets the abandoned mutex, returns 0 (ERROR_ABANDONED_WAIT_0) without touching the words and gives
// the mutex back; after that this process and a third one carry on.
TEST_F(NamedAcrossProcesses, ProcessKilledInsideTheElementMutex) {
  auto victim = Spawn({L"create", L"park", L"excl"});
  ASSERT_TRUE(AwaitSignal(base_, L"inside")) << "victim exit " << victim->Wait(0);
  victim->Terminate(3);
  SetLastError(0);
  EXPECT_EQ(QAdquireSyncLite(h()), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
  EXPECT_EQ(words(), (Words{0, 0, 0, 0})) << "the victim died before changing the words";
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  auto third = Spawn({L"create", L"excl", L"signal:third", L"rel", L"destroy"});
  ASSERT_TRUE(AwaitPeerWords([](const Words &w) { return w.waitingWriters == 1; })) << words();
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_TRUE(AwaitSignal(base_, L"third"));
  EXPECT_EQ(third->Wait(kStepTimeoutMs), 0);
  EXPECT_EQ(words(), (Words{0, 0, 0, 0}));
}

// ---- the table mutex, on a table of the test's own (a dead holder of "rmlocks" would disturb every
// other test that runs at the same time)

void ParkInsideTable() { ParkInsideGuard(); }

// argv: table name, element name, event base, mode: "park" stops inside the table mutex of the
// entry's creation; "leave" creates the entry and ends without destroying it.
QEL_CHILD_ROLE(sync_table_user) {
  qel::SyncTableRef *table = qel::CreateSyncTable(nullptr, argv[0], 0, qel::kSyncTableBytes);
  if (table == nullptr) return 10;
  const std::wstring mode = argv[3];
  if (mode == L"park") {
    ParkBase = argv[2];
    ParkedForever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    qel::SyncHooksForTest.table_guard_held.store(&ParkInsideTable);
  }
  return qel::CreateSyncEntryRef(table, nullptr, argv[1]) != nullptr ? 0 : 11;
}

// Tests a process killed inside the table mutex: the next creation fails once with
// ERROR_ABANDONED_WAIT_0 and gives the mutex back, the one after it works, and the table is intact.
TEST(SyncTableAcrossProcesses, ProcessKilledInsideTheTableMutex) {
  PrivateTable table(qeltest::UniqueName(L"qtbl"));
  ASSERT_NE(table.get(), nullptr);
  const std::wstring base = table.name() + L"_ev";
  ScopedChild victim(
      qeltest::SpawnChild(L"sync_table_user", {table.name(), table.name() + L"v", base, L"park"}));
  ASSERT_TRUE(AwaitSignal(base, L"inside")) << "victim exit " << victim->Wait(0);
  victim->Terminate(3);
  const std::wstring name = table.name() + L"n";
  SetLastError(0);
  EXPECT_EQ(qel::CreateSyncEntryRef(table.get(), nullptr, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
  qel::SyncEntryRef *ref = qel::CreateSyncEntryRef(table.get(), nullptr, name.c_str());
  ASSERT_NE(ref, nullptr);
  auto peer = PeerTable::Open(table.name());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->count(), 1u);
  EXPECT_EQ(qel::DestroySyncEntryRef(table.get(), ref), 1);
  EXPECT_EQ(peer->count(), 0u);
}

// Tests an entry whose kernel objects are gone because the only process that held them ended without
// destroying its handle: it stays in the table with its reference, and opening its name fails with
// the system's ERROR_FILE_NOT_FOUND.
TEST(SyncTableAcrossProcesses, EntryWhoseObjectsAreGone) {
  PrivateTable table(qeltest::UniqueName(L"qtbl"));
  ASSERT_NE(table.get(), nullptr);
  const std::wstring name = table.name() + L"g";
  ScopedChild child(qeltest::SpawnChild(L"sync_table_user", {table.name(), name, name, L"leave"}));
  ASSERT_EQ(child->Wait(kStepTimeoutMs), 0);
  auto peer = PeerTable::Open(table.name());
  ASSERT_TRUE(peer.has_value());
  const uint32_t entry = peer->Find(name).value_or(0);
  ASSERT_NE(entry, 0u);
  SetLastError(0);
  EXPECT_EQ(qel::CreateSyncEntryRef(table.get(), nullptr, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(peer->count(), 1u);
  EXPECT_EQ(peer->References(entry), 1u);
}

}  // namespace
