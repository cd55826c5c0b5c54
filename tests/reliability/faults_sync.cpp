// The sync elements: local and named creation (a new name, a name already in the shared table, and
// the first creation of the process, which opens the table), and the destructions and lock
// operations, which allocate nothing.
//
// The shared table "rmlocks" is shared with every other test process running meanwhile, so a run
// checks its own name (not in the table, no kernel object of it, or its reference count unchanged)
// and the table's consistency under its mutex (every slot either indexed or in a free run), never
// the table's entry count, which other processes change at any time.
#include <atomic>
#include <bitset>
#include <string>

#include "fault_harness.h"
#include "qel_memory.h"
#include "sync/sync_internal.h"
#include "sync/sync_test_util.h"

namespace {

using faults::FaultRun;
using synctest::Element;
using synctest::PeerTable;
using synctest::UniqueElementName;

// The live-element index keeps its pages for good, so that a reader never meets one that goes away.
// Where an element's record lands is the heap's choice, so a run may make a page that the run
// before it did not. A path frees the pages made while it ran once none of its elements is alive
// (no other thread makes elements meanwhile), so that its balance compares what the calls leave;
// a failed creation may keep a page it made (FailureMayKeepOwnedBlocks), by the index's design.
class IndexPagesOfPath {
 public:
  IndexPagesOfPath() {
    for (size_t i = 0; i < qel::kLiveBlockCount; ++i) existed_[i] = qel::LiveSyncBlocks[i].load() != nullptr;
  }
  ~IndexPagesOfPath() {
    for (size_t i = 0; i < qel::kLiveBlockCount; ++i) {
      qel::LiveSyncBits *page = qel::LiveSyncBlocks[i].load();
      if (existed_[i] || page == nullptr) continue;
      bool empty = true;
      for (const auto &word : page->words) empty = empty && word.load() == 0;
      EXPECT_TRUE(empty) << "an element made by the path is still alive";
      if (!empty) continue;
      qel::LiveSyncBlocks[i].store(nullptr);
      Qfree(page);
    }
  }
  IndexPagesOfPath(const IndexPagesOfPath &) = delete;
  IndexPagesOfPath &operator=(const IndexPagesOfPath &) = delete;

 private:
  std::bitset<qel::kLiveBlockCount> existed_;
};

QelSyncElement Sentinel() { return reinterpret_cast<QelSyncElement>(uintptr_t{0x5EED0}); }

// A creation through the narrow or the wide export, with the last-error value it left.
struct Created {
  int32_t result;
  DWORD error;
};
template <bool narrow>
Created Create(FaultRun &run, QelSyncElement *variable, const std::wstring &name) {
  const std::string narrow_name = qeltest::Narrow(name);
  Created created{};
  run.FailureMayKeepOwnedBlocks();  // a page of the live-element index
  created.result = run.Act([&] {
    const wchar_t *wide = name.empty() ? nullptr : name.c_str();
    const char *bytes = name.empty() ? nullptr : narrow_name.c_str();
    const int32_t result = narrow ? QCreateSyncElement(variable, bytes, nullptr, 0)
                                  : TCreateSyncElement(variable, wide, nullptr, 0);
    created.error = GetLastError();
    return result;
  });
  run.ExpectOutcome(created.result == 1, created.result == 0, std::to_string(created.result));
  if (created.result == 0) {
    EXPECT_EQ(created.error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(*variable, Sentinel()) << "a failed creation stored a handle";
  }
  return created;
}

// One exclusive and one shared hold taken and given back (QReleaseSyncExclusive is the same routine,
// exported by the DLL only).
bool Usable(QelSyncElement element) {
  return QAdquireSyncExclusive(element) == 1 && QReleaseSyncLite(element) == 1 &&
         QAdquireSyncLite(element) == 1 && QReleaseSyncLite(element) == 1 && QReleaseSyncLite(element) == 0;
}

// Destroys a created element and checks that its variable is cleared.
void Destroy(QelSyncElement *variable) {
  EXPECT_EQ(QDestroySyncElement(variable), 1);
  EXPECT_EQ(*variable, nullptr);
}

bool KernelObjectExists(const std::wstring &name) {
  for (const wchar_t *prefix : {L"Local\\", L"Global\\"}) {
    if (HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, (prefix + name).c_str())) {
      CloseHandle(mutex);
      return true;
    }
    for (const wchar_t *suffix : {L"xxR", L"xxW"}) {
      if (HANDLE semaphore = OpenSemaphoreW(SYNCHRONIZE, FALSE, (prefix + name + suffix).c_str())) {
        CloseHandle(semaphore);
        return true;
      }
    }
  }
  return false;
}

// Every slot of the table is either indexed or in a free run, exactly once, read under the table
// mutex (so other processes' creations cannot tear it).
void ExpectTableConsistent(const PeerTable &table) {
  PeerTable::Hold hold(table);
  const uint32_t capacity = table.capacity();
  uint32_t free_slots = 0;
  uint32_t runs = 0;
  for (uint32_t run = table.Word(16); run != 0 && runs <= capacity; run = table.Word(run + 4), ++runs) {
    free_slots += table.Word(run + 8);
  }
  EXPECT_LE(runs, capacity) << "the free runs loop";
  EXPECT_EQ(table.count() + free_slots, capacity) << "a slot is neither indexed nor free";
}

// Nothing of a name is left: not in the table, no kernel object; the table consistent.
void ExpectNameGone(const std::wstring &name) {
  EXPECT_FALSE(KernelObjectExists(name)) << qeltest::Narrow(name) << " left a kernel object";
  if (auto table = PeerTable::Open()) {
    EXPECT_FALSE(table->Find(name).has_value()) << qeltest::Narrow(name) << " left its entry";
    ExpectTableConsistent(*table);
  }
}

uint32_t ReferencesOf(const std::wstring &name) {
  auto table = PeerTable::Open();
  EXPECT_TRUE(table.has_value());
  if (!table) return 0;
  const auto entry = table->Find(name);
  return entry ? table->References(*entry) : 0;
}

// ---- creation

template <bool narrow>
void CreateLocal(FaultRun &run) {
  const IndexPagesOfPath pages;
  QelSyncElement element = Sentinel();
  const Created created = Create<narrow>(run, &element, L"");
  if (created.result == 1) {
    EXPECT_TRUE(Usable(element));
    Destroy(&element);
  }
  const Element again = Element::Local();
  EXPECT_TRUE(again && Usable(again.get()));
}

// A new name while the process has the table open (another element keeps it): a failure leaves no
// entry, slot or kernel object of the name, and the table's users as they were.
template <bool narrow>
void CreateNewName(FaultRun &run) {
  const IndexPagesOfPath pages;
  const Element anchor = Element::Named(UniqueElementName(L"fanc"));
  ASSERT_TRUE(anchor);
  const int32_t gate = qel::SyncTableGate;
  const std::wstring name = UniqueElementName(L"fnew");
  QelSyncElement element = Sentinel();
  const Created created = Create<narrow>(run, &element, name);
  if (created.result == 1) {
    EXPECT_EQ(created.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(qel::SyncTableGate, gate + 1);
    EXPECT_EQ(ReferencesOf(name), 1u);
    EXPECT_TRUE(Usable(element));
    Destroy(&element);
  } else {
    EXPECT_EQ(qel::SyncTableGate, gate);
  }
  ExpectNameGone(name);
  const Element again = Element::Named(name);
  EXPECT_TRUE(again && Usable(again.get()));
  EXPECT_TRUE(Usable(anchor.get()));
}

// A name already in the table: a success opens it (ERROR_ALREADY_EXISTS, one more reference), a
// failure leaves its reference count as it was; both handles stay usable.
template <bool narrow>
void CreateExistingName(FaultRun &run) {
  const IndexPagesOfPath pages;
  const std::wstring name = UniqueElementName(L"fold");
  const Element first = Element::Named(name);
  ASSERT_TRUE(first);
  ASSERT_EQ(ReferencesOf(name), 1u);
  QelSyncElement element = Sentinel();
  const Created created = Create<narrow>(run, &element, name);
  EXPECT_EQ(ReferencesOf(name), created.result == 1 ? 2u : 1u);
  if (created.result == 1) {
    EXPECT_EQ(created.error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(Usable(element));
    Destroy(&element);
    EXPECT_EQ(ReferencesOf(name), 1u);
  }
  EXPECT_TRUE(Usable(first.get()));
  if (auto table = PeerTable::Open()) ExpectTableConsistent(*table);
}

// The process's first named element opens the table; a failure gives the table back (closed again).
void CreateOpeningTheTable(FaultRun &run) {
  const IndexPagesOfPath pages;
  ASSERT_EQ(qel::SyncTableGate, 0) << "an element of this process is still alive";
  const std::wstring name = UniqueElementName(L"ffirst");
  QelSyncElement element = Sentinel();
  const Created created = Create<false>(run, &element, name);
  if (created.result == 1) {
    EXPECT_EQ(qel::SyncTableGate, 2);
    EXPECT_TRUE(Usable(element));
    Destroy(&element);
  }
  EXPECT_EQ(qel::SyncTableGate, 0);
  EXPECT_EQ(qel::CurrentSyncTable, nullptr);
  ExpectNameGone(name);
  const Element again = Element::Named(name);
  EXPECT_TRUE(again && Usable(again.get()));
}

// The page of the live-element index that a creation makes when its record lands in a 256 KiB
// region that never held an element. Where a record lands is the heap's choice, so the page's
// allocation is run through the routine itself, for a region no heap block is in; a success's
// page is taken out again, as no element will use it.
void PrepareLiveIndexPage(FaultRun &run) {
  const void *element = reinterpret_cast<const void *>(uintptr_t{0xFFFC0000});
  std::atomic<qel::LiveSyncBits *> &page = qel::LiveSyncBlocks[qel::kLiveBlockCount - 1];
  ASSERT_EQ(page.load(), nullptr);
  const bool prepared = run.Act([&] { return qel::PrepareLiveSyncIndex(element); });
  run.ExpectSystemResult(prepared, false);
  EXPECT_EQ(page.load() != nullptr, prepared) << "a page without a success, or none after one";
  EXPECT_FALSE(qel::IsLiveSyncElement(element));
  if (!prepared) return;
  qel::MarkSyncElementLive(element);
  EXPECT_TRUE(qel::IsLiveSyncElement(element));
  EXPECT_TRUE(qel::UnmarkSyncElementLive(element));
  Qfree(page.exchange(nullptr));
}

// ---- exports that allocate nothing

// The process's last named element: destroying it closes the table.
void DestroyClosingTheTable(FaultRun &run) {
  const IndexPagesOfPath pages;
  ASSERT_EQ(qel::SyncTableGate, 0) << "an element of this process is still alive";
  const std::wstring name = UniqueElementName(L"flast");
  QelSyncElement element = nullptr;
  ASSERT_EQ(TCreateSyncElement(&element, name.c_str(), nullptr, 0), 1);
  const int32_t destroyed = run.Act([&] { return QDestroySyncElement(&element); });
  run.ExpectOutcome(destroyed == 1, false, std::to_string(destroyed));
  EXPECT_EQ(element, nullptr);
  EXPECT_EQ(qel::SyncTableGate, 0);
  EXPECT_EQ(qel::CurrentSyncTable, nullptr);
  ExpectNameGone(name);
}

// Lock operations on a local and a named element, and destroying a local element and a named one
// that is not the process's last.
void SyncAllocatesNothing(FaultRun &run) {
  const IndexPagesOfPath pages;
  const std::wstring name = UniqueElementName(L"fops");
  const Element anchor = Element::Named(UniqueElementName(L"fanc"));
  Element local = Element::Local();
  Element named = Element::Named(name);
  ASSERT_TRUE(anchor && local && named);
  const int32_t result = run.Act([&] {
    int32_t done = 0;
    for (QelSyncElement element : {local.get(), named.get()}) {
      done += QAdquireSyncLite(element) + QSyncSharedToExclusive(element) + QAdquireSyncExclusive(element);
      done += QReleaseSyncLite(element) + QSyncExclusiveToShared(element) + QReleaseSyncLite(element);
    }
    return done + QDestroySyncElement(local.address()) + QDestroySyncElement(named.address());
  });
  run.ExpectOutcome(result == 14, false, std::to_string(result));
  EXPECT_FALSE(local);
  EXPECT_FALSE(named);
  ExpectNameGone(name);
  EXPECT_TRUE(Usable(anchor.get()));
}

const faults::Row kSyncRows[] = {
    {"TCreateSyncElement_local", &CreateLocal<false>},
    {"QCreateSyncElement_local", &CreateLocal<true>},
    {"TCreateSyncElement_new_name", &CreateNewName<false>},
    {"QCreateSyncElement_new_name", &CreateNewName<true>},
    {"TCreateSyncElement_existing_name", &CreateExistingName<false>},
    {"QCreateSyncElement_existing_name", &CreateExistingName<true>},
    {"TCreateSyncElement_opening_the_table", &CreateOpeningTheTable},
    {"live_element_index_page", &PrepareLiveIndexPage},
    {"QDestroySyncElement_closing_the_table", &DestroyClosingTheTable},
    {"sync_exports_that_allocate_nothing", &SyncAllocatesNothing},
};
QEL_FAULT_ROWS(Sync, kSyncRows);

}  // namespace
