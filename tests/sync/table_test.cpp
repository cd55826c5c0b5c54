// The shared table's format, read from outside by byte offset as a peer would: the header of a fresh
// table, the order slots are claimed in, free runs and their joining, the index (sorted with
// _wcsicmp), 606 names, 39 against 40 units, names sharing an entry whatever their letter case, and
// a randomized run against a model. Each test makes a table of its own through the library's seam,
// so filling it disturbs no other test.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync_test_util.h"

namespace {

using namespace synctest;

constexpr uint32_t kFirstSlot = 2448;
constexpr uint32_t kLastSlot = 65368;
constexpr uint32_t kSlot = 104;

struct CaseLess {
  bool operator()(const std::wstring &a, const std::wstring &b) const {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  }
};
// Names in use and the references each holds, as the table must show them.
using Model = std::map<std::wstring, uint32_t, CaseLess>;

// Checks every invariant of a table against the model: the count; the index strictly ascending by
// _wcsicmp and naming marked entries with the model's reference counts; the free runs, each headed
// by 0x8888 with its other slots marked 0; and indexed slots and free runs covering the entry area
// exactly once.
void ExpectConsistent(const PeerTable &peer, const Model &model) {
  PeerTable::Hold hold(peer);
  const uint32_t capacity = peer.capacity();
  const uint32_t area = 24 + 4 * capacity;
  ASSERT_EQ(peer.count(), model.size());
  std::vector<int> owner(capacity, 0);  // 0 unaccounted, 1 in use, 2 free
  auto slot_of = [&](uint32_t offset) -> int {
    if (offset < area || (offset - area) % kSlot != 0 || (offset - area) / kSlot >= capacity) return -1;
    return static_cast<int>((offset - area) / kSlot);
  };
  auto expected = model.begin();
  for (uint32_t i = 0; i < peer.count(); ++i, ++expected) {
    const uint32_t offset = peer.index(i);
    const int slot = slot_of(offset);
    ASSERT_GE(slot, 0) << "index slot " << i << " holds " << offset;
    EXPECT_EQ(peer.Half(offset), 0x6666);
    EXPECT_EQ(_wcsicmp(peer.Name(offset).c_str(), expected->first.c_str()), 0)
        << "index out of order at " << i;
    EXPECT_EQ(peer.Word(offset + 4), expected->second) << "references of " << expected->first;
    if (i > 0) {
      EXPECT_LT(_wcsicmp(peer.Name(peer.index(i - 1)).c_str(), peer.Name(offset).c_str()), 0);
    }
    EXPECT_EQ(owner[slot], 0) << "slot indexed twice";
    owner[slot] = 1;
  }
  uint32_t runs = 0;
  for (uint32_t run = peer.Word(16); run != 0; run = peer.Word(run + 4)) {
    ASSERT_LT(++runs, capacity + 1) << "free-run list loops";
    const int head = slot_of(run);
    ASSERT_GE(head, 0) << "run at " << run;
    EXPECT_EQ(peer.Half(run), 0x8888);
    const uint32_t length = peer.Word(run + 8);
    ASSERT_GE(length, 1u);
    ASSERT_LE(head + length, capacity);
    for (uint32_t k = 0; k < length; ++k) {
      if (k > 0) {
        EXPECT_EQ(peer.Half(run + k * kSlot), 0) << "free slot inside a run is marked";
      }
      EXPECT_EQ(owner[head + k], 0) << "slot " << head + k << " counted twice";
      owner[head + k] = 2;
    }
  }
  for (uint32_t s = 0; s < capacity; ++s)
    EXPECT_NE(owner[s], 0) << "slot " << s << " neither used nor free";
}

class SyncTable : public testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<PrivateTable>(qeltest::UniqueName(L"qtbl"));
    ASSERT_NE(table_->get(), nullptr);
    auto peer = PeerTable::Open(table_->name());
    ASSERT_TRUE(peer.has_value());
    peer_.emplace(std::move(*peer));
    base_ = qeltest::UniqueName(L"e");
  }
  void TearDown() override {
    for (auto &[name, ref] : refs_) qel::DestroySyncEntryRef(table_->get(), ref);
  }
  // Creates (or opens) an element of the table and keeps its reference under a key of the test's.
  qel::SyncEntryRef *Create(const std::wstring &name, const std::wstring &key = L"") {
    qel::SyncEntryRef *ref = qel::CreateSyncEntryRef(table_->get(), nullptr, name.c_str());
    if (ref != nullptr) refs_.emplace(key.empty() ? name : key, ref);
    return ref;
  }
  void Destroy(const std::wstring &key) {
    auto found = refs_.find(key);
    ASSERT_NE(found, refs_.end());
    EXPECT_EQ(qel::DestroySyncEntryRef(table_->get(), found->second), 1);
    refs_.erase(found);
  }
  uint32_t OffsetOf(const std::wstring &name) { return peer_->Find(name).value_or(0); }
  std::wstring Name(const wchar_t *suffix) const { return base_ + suffix; }

  std::unique_ptr<PrivateTable> table_;
  std::optional<PeerTable> peer_;
  std::wstring base_;
  std::multimap<std::wstring, qel::SyncEntryRef *> refs_;
};

// Tests the header and the single free run of a fresh 65536-byte table, and the capacity of tables
// of other sizes (rounded up to whole pages).
TEST_F(SyncTable, FreshTableLayout) {
  const PeerTable &peer = *peer_;
  EXPECT_EQ(peer.Half(0), 0x5555);
  EXPECT_EQ(peer.Half(2), 0);
  EXPECT_EQ(peer.count(), 0u);
  EXPECT_EQ(peer.capacity(), 606u);
  EXPECT_EQ(peer.Word(12), 0u) << "name scope";
  EXPECT_EQ(peer.Word(16), kFirstSlot) << "first free run";
  EXPECT_EQ(peer.Word(20), 24u) << "index offset";
  EXPECT_EQ(peer.Half(kFirstSlot), 0x8888);
  EXPECT_EQ(peer.Word(kFirstSlot + 4), 0u);
  EXPECT_EQ(peer.Word(kFirstSlot + 8), 606u);
  ExpectConsistent(peer, {});

  struct SizeCase {
    uint32_t size, capacity;
  };
  for (const SizeCase &c : {SizeCase{0, 37}, SizeCase{4096, 37}, SizeCase{5000, 75}}) {
    PrivateTable other(qeltest::UniqueName(L"qtbl"), c.size);
    ASSERT_NE(other.get(), nullptr);
    EXPECT_EQ(other.get()->capacity, c.capacity) << "size " << c.size;
    auto other_peer = PeerTable::Open(other.name());
    ASSERT_TRUE(other_peer.has_value());
    EXPECT_EQ(other_peer->Word(16), 24 + 4 * c.capacity);
  }
}

// Tests that slots are handed out from the end of a run, and how freed slots go back: after a slot
// whose neighbour before it is in use, a freed slot heads a new run at the front of the list; directly
// after a single-slot run it joins that run.
TEST_F(SyncTable, ClaimOrderAndFreeRunJoining) {
  ASSERT_NE(Create(Name(L"a")), nullptr);
  ASSERT_NE(Create(Name(L"b")), nullptr);
  ASSERT_NE(Create(Name(L"c")), nullptr);
  EXPECT_EQ(OffsetOf(Name(L"a")), kLastSlot) << "first claim: the last slot of the entry area";
  EXPECT_EQ(OffsetOf(Name(L"b")), kLastSlot - kSlot);
  EXPECT_EQ(OffsetOf(Name(L"c")), kLastSlot - 2 * kSlot);
  EXPECT_EQ(peer_->Word(kFirstSlot + 8), 603u);

  Destroy(Name(L"b"));  // the slot before it (c) is in use: a run of its own, at the front
  EXPECT_EQ(peer_->Word(16), kLastSlot - kSlot);
  EXPECT_EQ(peer_->Half(kLastSlot - kSlot), 0x8888);
  EXPECT_EQ(peer_->Word(kLastSlot - kSlot + 4), kFirstSlot);
  EXPECT_EQ(peer_->Word(kLastSlot - kSlot + 8), 1u);
  Destroy(Name(L"a"));  // directly after that single-slot run: joins it
  EXPECT_EQ(peer_->Word(16), kLastSlot - kSlot);
  EXPECT_EQ(peer_->Word(kLastSlot - kSlot + 8), 2u);
  EXPECT_EQ(peer_->Half(kLastSlot), 0);
  ExpectConsistent(*peer_, {{Name(L"c"), 1}});

  ASSERT_NE(Create(Name(L"d")), nullptr);
  EXPECT_EQ(OffsetOf(Name(L"d")), kLastSlot) << "from the end of the first run";
  ASSERT_NE(Create(Name(L"e")), nullptr);
  EXPECT_EQ(OffsetOf(Name(L"e")), kLastSlot - kSlot) << "the run's own slot when it has one left";
  EXPECT_EQ(peer_->Word(16), kFirstSlot);
  ExpectConsistent(*peer_, {{Name(L"c"), 1}, {Name(L"d"), 1}, {Name(L"e"), 1}});
}

// Tests that a name of 39 units is taken and one of 40 (or none) refused, with nothing claimed.
TEST_F(SyncTable, NameLengthLimit) {
  std::wstring name = base_;
  name.resize(39, L'x');
  ASSERT_NE(Create(name), nullptr);
  EXPECT_EQ(peer_->Name(OffsetOf(name)), name);
  std::wstring longer = base_;
  longer.resize(40, L'y');
  SetLastError(0);
  EXPECT_EQ(Create(longer), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(Create(L""), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  ExpectConsistent(*peer_, {{name, 1}});
}

// Tests that names differing only in letter case share one entry, which keeps the name as first
// stored: the second creation opens it (last error 183) and counts a second reference; the entry
// leaves the index with its last reference, and a later creation makes a new entry.
TEST_F(SyncTable, NamesIgnoringCaseShareOneEntry) {
  const std::wstring first = L"CaSe" + base_;
  const std::wstring second = L"cAsE" + base_;
  ASSERT_NE(Create(first, L"1"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(Create(second, L"2"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  const uint32_t entry = OffsetOf(first);
  EXPECT_EQ(peer_->References(entry), 2u);
  EXPECT_EQ(peer_->Name(entry), first);
  ExpectConsistent(*peer_, {{first, 2}});
  Destroy(L"1");
  EXPECT_EQ(peer_->References(entry), 1u);
  Destroy(L"2");
  ExpectConsistent(*peer_, {});
  ASSERT_NE(Create(second), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "a new entry";
  EXPECT_EQ(peer_->Name(OffsetOf(second)), second);
}

// Tests a full table: with 606 names in use a new name fails cleanly (ERROR_OUT_OF_STRUCTURES, index
// still sorted and complete), a name in use can still be opened, and once a name is destroyed a new
// one fits.
TEST_F(SyncTable, SixHundredSixNames) {
  Model model;
  for (int i = 0; i < 606; ++i) {
    const std::wstring name = Name((L"_" + std::to_wstring(i * 7919 % 606)).c_str());
    ASSERT_NE(Create(name), nullptr) << i;
    model[name] = 1;
  }
  ExpectConsistent(*peer_, model);
  SetLastError(0);
  EXPECT_EQ(Create(Name(L"_extra")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUT_OF_STRUCTURES));
  EXPECT_EQ(peer_->Word(16), 0u) << "no free run left";
  ExpectConsistent(*peer_, model);

  ASSERT_NE(Create(Name(L"_5"), L"again"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  model[Name(L"_5")] = 2;
  Destroy(Name(L"_300"));
  model.erase(Name(L"_300"));
  ASSERT_NE(Create(Name(L"_extra")), nullptr);
  model[Name(L"_extra")] = 1;
  ExpectConsistent(*peer_, model);
}

// Tests random creations and destructions of names in mixed letter case on a small table (37 slots)
// against a model, checking every invariant after each step: a fault in the index moves, the search,
// the claims or the joining of free runs breaks one of them within a few hundred steps.
TEST_F(SyncTable, RandomizedAgainstModel) {
  PrivateTable small(qeltest::UniqueName(L"qtbl"), 4096);
  ASSERT_NE(small.get(), nullptr);
  auto peer = PeerTable::Open(small.name());
  ASSERT_TRUE(peer.has_value());
  std::mt19937 random(20261224);
  std::vector<std::wstring> pool;
  for (int i = 0; i < 48; ++i) pool.push_back(base_ + L"_k" + std::to_wstring(i));
  auto random_case = [&](std::wstring name) {
    for (wchar_t &c : name) {
      if (iswalpha(c) && random() % 2 == 0) c = iswupper(c) ? towlower(c) : towupper(c);
    }
    return name;
  };
  Model model;
  std::vector<std::pair<std::wstring, qel::SyncEntryRef *>> held;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    if (held.empty() || random() % 5 < 3) {
      const std::wstring name = random_case(pool[random() % pool.size()]);
      const bool known = model.count(name) != 0;
      qel::SyncEntryRef *ref = qel::CreateSyncEntryRef(small.get(), nullptr, name.c_str());
      if (!known && model.size() == 37) {
        EXPECT_EQ(ref, nullptr) << "a 38th name";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUT_OF_STRUCTURES));
      } else {
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(GetLastError(), known ? static_cast<DWORD>(ERROR_ALREADY_EXISTS) : ERROR_SUCCESS);
        ++model[name];
        held.emplace_back(name, ref);
      }
    } else {
      const size_t pick = random() % held.size();
      EXPECT_EQ(qel::DestroySyncEntryRef(small.get(), held[pick].second), 1);
      auto found = model.find(held[pick].first);
      if (--found->second == 0) model.erase(found);
      held.erase(held.begin() + pick);
    }
    ExpectConsistent(*peer, model);
    if (HasFatalFailure()) break;
  }
  for (auto &[name, ref] : held) qel::DestroySyncEntryRef(small.get(), ref);
  ExpectConsistent(*peer, {});
}

// Tests that a name whose kernel object cannot be made (its writer semaphore's name is taken by an
// event) fails with the system's last error, closes what it made and gives its slot back.
TEST_F(SyncTable, FailedObjectGivesEverythingBack) {
  const std::wstring name = Name(L"_clash");
  HANDLE clash = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\" + name + L"xxW").c_str());
  ASSERT_NE(clash, nullptr);
  SetLastError(0);
  EXPECT_EQ(Create(name), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ExpectConsistent(*peer_, {});
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, (L"Local\\" + name).c_str()), nullptr) << "mutex left behind";
  EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, (L"Local\\" + name + L"xxR").c_str()), nullptr);
  CloseHandle(clash);
  ASSERT_NE(Create(name), nullptr) << "the name works once the clash is gone";
}

// Tests that a table another process wrote nonsense into is refused when opened, or read without
// faulting: a capacity larger than the mapping; an index slot and a free-run offset pointing outside
// the entry area.
TEST_F(SyncTable, CorruptTableIsNeverTrusted) {
  ASSERT_NE(Create(Name(L"_a")), nullptr);
  const uint32_t capacity = peer_->capacity();
  peer_->Poke(8, 100000);
  SetLastError(0);
  EXPECT_EQ(qel::CreateSyncTable(nullptr, table_->name().c_str(), 0, qel::kSyncTableBytes), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  peer_->Poke(8, capacity);

  const uint32_t index0 = peer_->index(0);
  peer_->Poke(24, 0x7FFFFFF0);
  peer_->Poke(16, 3);
  SetLastError(0);
  EXPECT_EQ(Create(Name(L"_b")), nullptr) << "no usable free run";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  peer_->Poke(24, index0);
  peer_->Poke(16, kFirstSlot);
  ExpectConsistent(*peer_, {{Name(L"_a"), 1}});
}

// Tests that a reference whose entry lost its marker (another process overwrote it) is still
// destroyed: this process's handles are closed, the table is left alone.
TEST_F(SyncTable, ReferenceToOverwrittenEntryIsStillDestroyed) {
  qel::SyncEntryRef *ref = qel::CreateSyncEntryRef(table_->get(), nullptr, Name(L"_lost").c_str());
  ASSERT_NE(ref, nullptr);
  const uint32_t entry = OffsetOf(Name(L"_lost"));
  HANDLE reader = ref->reader_semaphore;
  peer_->PokeHalf(entry, 0);
  EXPECT_EQ(qel::DestroySyncEntryRef(table_->get(), ref), 1);
  EXPECT_EQ(WaitForSingleObject(reader, 0), WAIT_FAILED) << "handle still open";
  EXPECT_EQ(peer_->count(), 1u) << "the table is not touched";
}

}  // namespace
