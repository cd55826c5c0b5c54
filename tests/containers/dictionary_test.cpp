#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "containers/avl_internal.h"
#include "frame/seams.h"
#include "qel_dictionary.h"
#include "support/rendezvous.h"

namespace {

// Keys and values are small integers carried in the pointers themselves.
void *P(intptr_t n) { return reinterpret_cast<void *>(n); }
intptr_t N(const void *p) { return reinterpret_cast<intptr_t>(p); }

// The context, when given, counts the calls.
int32_t QEL_CALLBACK CompareNumbers(const void *first, const void *second, void *context) {
  if (context != nullptr) ++*static_cast<std::atomic<int> *>(context);
  return N(first) < N(second) ? -1 : (N(first) > N(second) ? 1 : 0);
}

// Keys that point at numbers: equal numbers behind different pointers are the same key.
int32_t QEL_CALLBACK CompareIndirect(const void *first, const void *second, void *) {
  const int a = *static_cast<const int *>(first), b = *static_cast<const int *>(second);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Answers 5 for "equal": anything but -1 and +1 means equal.
int32_t QEL_CALLBACK CompareFiveForEqual(const void *first, const void *second, void *context) {
  const int32_t r = CompareNumbers(first, second, context);
  return r == 0 ? 5 : r;
}

int32_t QEL_CALLBACK SkipOdd(const void *key, void *) { return N(key) % 2 != 0 ? 1 : 0; }
int32_t QEL_CALLBACK StopAtArgument(const void *key, void *argument) {
  return N(key) == N(argument) ? -1 : 0;
}
int32_t QEL_CALLBACK RejectAll(const void *, void *) { return 1; }

struct DictionaryDeleter {
  void operator()(Dictionary *d) const { EXPECT_EQ(QDestroyDictionary(d), StatusSuccess); }
};
using DictionaryPtr = std::unique_ptr<Dictionary, DictionaryDeleter>;

DictionaryPtr MakeDictionary(DictionaryCompareRoutine compare = &CompareNumbers,
                             void *context = nullptr) {
  Dictionary *d = nullptr;
  EXPECT_EQ(QCreateDictionary(compare, context, &d), StatusSuccess);
  return DictionaryPtr(d);
}

// The keys an enumeration reports until it ends, then closes it.
std::vector<intptr_t> Enumerate(Dictionary *d, const DictionaryFilter *filter = nullptr) {
  std::vector<intptr_t> keys;
  DictionaryFind *find = nullptr;
  void *key = nullptr, *value = nullptr;
  QelStatus status = QFindFirstDictionary(d, filter, &find, &key, &value);
  if (status != StatusSuccess) {
    EXPECT_EQ(status, StatusNoMoreEntries);
    EXPECT_EQ(find, nullptr);
    return keys;
  }
  do {
    keys.push_back(N(key));
    EXPECT_EQ(N(value), N(key) * 10) << "value of key " << N(key);
  } while ((status = QFindNextDictionary(find, &key, &value)) == StatusSuccess);
  EXPECT_EQ(status, StatusNoMoreEntries);
  if (filter == nullptr) {  // the end stays the end; after a filter's stop a later step resumes
    EXPECT_EQ(QFindNextDictionary(find, &key, &value), StatusNoMoreEntries);
  }
  EXPECT_EQ(QFindCloseDictionary(find), StatusSuccess);
  return keys;
}

void InsertNew(Dictionary *d, std::initializer_list<intptr_t> keys) {
  for (intptr_t k : keys) {
    void *old = P(-1);
    ASSERT_EQ(QInsertDictionary(d, P(k), P(k * 10), &old), StatusSuccess) << k;
    ASSERT_EQ(old, P(-1)) << "old-value variable written for a new key";
  }
}

// Tests the status values of the basic operations, including the two distinct NULL answers
// (StatusFailure from QCreateDictionary, StatusInvalidParameter elsewhere) as raw numbers.
TEST(Dictionary, StatusValues) {
  Dictionary *unused = reinterpret_cast<Dictionary *>(P(0x1234));
  EXPECT_EQ(QCreateDictionary(nullptr, nullptr, &unused), static_cast<QelStatus>(0xC0000001));
  EXPECT_EQ(unused, P(0x1234));
  EXPECT_EQ(QCreateDictionary(&CompareNumbers, nullptr, nullptr), static_cast<QelStatus>(0xC0000001));
  void *old = nullptr;
  EXPECT_EQ(QInsertDictionary(nullptr, P(1), P(1), &old), static_cast<QelStatus>(0xC0000002));
  EXPECT_EQ(QIsEmptyDictionary(nullptr), 1);

  DictionaryPtr d = MakeDictionary();
  EXPECT_EQ(QIsEmptyDictionary(d.get()), 1);
  struct Step {
    const char *what;
    std::function<QelStatus(void **out)> run;
    QelStatus expected;
    intptr_t out_after;  // the variable starts at -1
  };
  const Step steps[] = {
      {"insert A=1", [&](void **o) { return QInsertDictionary(d.get(), P(65), P(1), o); },
       StatusSuccess, -1},
      {"insert A=2", [&](void **o) { return QInsertDictionary(d.get(), P(65), P(2), o); },
       static_cast<QelStatus>(0x40000001), 1},
      {"find A", [&](void **o) { return QFindDictionary(d.get(), P(65), o); }, StatusSuccess, 2},
      {"find B", [&](void **o) { return QFindDictionary(d.get(), P(66), o); },
       static_cast<QelStatus>(0xC000000A), -1},
      {"remove B", [&](void **o) { return QRemoveDictionary(d.get(), P(66), o); }, StatusNotFound,
       -1},
      {"remove A", [&](void **o) { return QRemoveDictionary(d.get(), P(65), o); }, StatusSuccess, 2},
      {"remove A again", [&](void **o) { return QRemoveDictionary(d.get(), P(65), o); },
       StatusNotFound, -1},
      {"find A removed", [&](void **o) { return QFindDictionary(d.get(), P(65), o); },
       StatusNotFound, -1},
  };
  for (const Step &s : steps) {
    void *out = P(-1);
    EXPECT_EQ(s.run(&out), s.expected) << s.what;
    EXPECT_EQ(N(out), s.out_after) << s.what;
  }
  EXPECT_EQ(QIsEmptyDictionary(d.get()), 1);

  DictionaryFind *find = reinterpret_cast<DictionaryFind *>(P(0x99));
  void *key = P(-1), *value = P(-1);
  EXPECT_EQ(QFindFirstDictionary(d.get(), nullptr, &find, &key, &value),
            static_cast<QelStatus>(0x80000002));
  EXPECT_EQ(find, P(0x99));
  EXPECT_EQ(key, P(-1));
  EXPECT_EQ(value, P(-1));
  EXPECT_TRUE(QIsListEmpty(&d->tree->enumerations)) << "a failed find left its handle open";
}

// Tests the record wiring: the tree holds the adapter, free limit 10 and the address of the
// compare/context pair; the caller's context reaches the comparison; and the stored key stays the
// pointer first inserted when an equal key replaces the value.
TEST(Dictionary, TreeWiringAndFirstKeyKept) {
  std::atomic<int> calls{0};
  DictionaryPtr d = MakeDictionary(&CompareNumbers, &calls);
  AvlTreeConfig config{};
  ASSERT_EQ(QGetInfoAvlTree(d->tree, QEL_AVL_INFO_CONFIG, &config, sizeof config), 1);
  EXPECT_EQ(config.free_limit, 10u);
  EXPECT_EQ(config.context, &d->compare);
  EXPECT_NE(config.compare, nullptr);
  EXPECT_EQ(d->compare, &CompareNumbers);
  EXPECT_EQ(d->context, &calls);
  ASSERT_NO_FATAL_FAILURE(InsertNew(d.get(), {1, 2}));
  EXPECT_GT(calls.load(), 0);

  DictionaryPtr indirect = MakeDictionary(&CompareIndirect);
  int first = 7, second = 7;
  void *old = nullptr;
  ASSERT_EQ(QInsertDictionary(indirect.get(), &first, P(1), &old), StatusSuccess);
  ASSERT_EQ(QInsertDictionary(indirect.get(), &second, P(2), &old), StatusAlreadyPresent);
  EXPECT_EQ(old, P(1));
  DictionaryFind *find = nullptr;
  void *key = nullptr, *value = nullptr;
  ASSERT_EQ(QFindFirstDictionary(indirect.get(), nullptr, &find, &key, &value), StatusSuccess);
  EXPECT_EQ(key, &first);
  EXPECT_EQ(value, P(2));
  EXPECT_EQ(QFindCloseDictionary(find), StatusSuccess);
  void *found = nullptr;
  EXPECT_EQ(QFindDictionary(indirect.get(), &second, &found), StatusSuccess);
  EXPECT_EQ(found, P(2));

  // Only -1 and +1 steer: "5" is equal.
  DictionaryPtr five = MakeDictionary(&CompareFiveForEqual);
  ASSERT_NO_FATAL_FAILURE(InsertNew(five.get(), {3, 1, 2}));
  EXPECT_EQ(QFindDictionary(five.get(), P(2), &found), StatusSuccess);
  EXPECT_EQ(QInsertDictionary(five.get(), P(2), P(20), &old), StatusAlreadyPresent);
  EXPECT_EQ(old, P(20));
  EXPECT_EQ(Enumerate(five.get()).size(), 3u);
}

// Tests the enumeration: ascending order, the filter's report / skip / stop answers, a filter record
// whose routine is NULL, and a filter that rejects everything (nothing written, nothing left open).
TEST(Dictionary, EnumerationOrderAndFilters) {
  DictionaryPtr d = MakeDictionary();
  ASSERT_NO_FATAL_FAILURE(InsertNew(d.get(), {3, 1, 2}));
  EXPECT_EQ(Enumerate(d.get()), (std::vector<intptr_t>{1, 2, 3}));
  ASSERT_NO_FATAL_FAILURE(InsertNew(d.get(), {4}));

  struct Case {
    const char *name;
    DictionaryFilter filter;
    std::vector<intptr_t> expected;
  };
  const Case cases[] = {
      {"NULL routine", {0xDEADBEEF, nullptr, P(77)}, {1, 2, 3, 4}},
      {"skip odd", {0xDEADBEEF, &SkipOdd, nullptr}, {2, 4}},
      {"stop at 3", {0, &StopAtArgument, P(3)}, {1, 2}},
      {"stop at 1", {0, &StopAtArgument, P(1)}, {}},
      {"reject all", {0, &RejectAll, nullptr}, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Enumerate(d.get(), &c.filter), c.expected) << c.name;
    EXPECT_TRUE(QIsListEmpty(&d->tree->enumerations)) << c.name;
  }
}

// Tests that an open enumeration follows changes made between its steps: the entry it stands on is
// removed (the next step reports its successor), an entry is added ahead of it, and an enumeration
// that reached the end reports a larger key inserted later.
TEST(Dictionary, EnumerationFollowsChanges) {
  DictionaryPtr d = MakeDictionary();
  ASSERT_NO_FATAL_FAILURE(InsertNew(d.get(), {1, 2, 3, 5}));
  DictionaryFind *find = nullptr;
  void *key = nullptr, *value = nullptr, *removed = nullptr;
  ASSERT_EQ(QFindFirstDictionary(d.get(), nullptr, &find, &key, &value), StatusSuccess);
  ASSERT_EQ(QFindNextDictionary(find, &key, &value), StatusSuccess);
  ASSERT_EQ(N(key), 2);
  ASSERT_EQ(QRemoveDictionary(d.get(), P(2), &removed), StatusSuccess);
  ASSERT_NO_FATAL_FAILURE(InsertNew(d.get(), {4}));
  std::vector<intptr_t> rest;
  while (QFindNextDictionary(find, &key, &value) == StatusSuccess) rest.push_back(N(key));
  EXPECT_EQ(rest, (std::vector<intptr_t>{3, 4, 5}));
  ASSERT_NO_FATAL_FAILURE(InsertNew(d.get(), {9}));
  ASSERT_EQ(QFindNextDictionary(find, &key, &value), StatusSuccess);
  EXPECT_EQ(N(key), 9);
  EXPECT_EQ(N(value), 90);
  EXPECT_EQ(QFindCloseDictionary(find), StatusSuccess);
}

// Tests every export with NULL and foreign records (a dictionary without a tree or with a record that
// is not a tree, a find record without an open enumeration) and NULL variable addresses: each answers
// its failure value, writes none of the caller's variables and touches no lock.
TEST(Dictionary, BadInputIsRefusedByEveryExport) {
  DictionaryPtr live = MakeDictionary();
  ASSERT_NO_FATAL_FAILURE(InsertNew(live.get(), {1}));
  AvlTree not_a_tree{};  // signature 0, lock NULL
  not_a_tree.root = reinterpret_cast<AvlNode *>(P(0x10));
  Dictionary no_tree{nullptr, &CompareNumbers, nullptr};
  Dictionary foreign_tree{&not_a_tree, &CompareNumbers, nullptr};
  AvlEnum not_an_enum{};
  not_an_enum.tree = live->tree;
  DictionaryFind no_enum{nullptr, nullptr, nullptr};
  DictionaryFind foreign_enum{&not_an_enum, nullptr, nullptr};

  void *out = P(-1), *out2 = P(-1);
  DictionaryFind *find = reinterpret_cast<DictionaryFind *>(P(-1));
  struct Case {
    const char *name;
    std::function<QelStatus()> run;
  };
  std::vector<Case> cases;
  for (Dictionary *d : {static_cast<Dictionary *>(nullptr), &no_tree, &foreign_tree}) {
    cases.push_back({"QDestroyDictionary", [=] { return QDestroyDictionary(d); }});
    cases.push_back({"QInsertDictionary", [=, &out] { return QInsertDictionary(d, P(1), P(2), &out); }});
    cases.push_back({"QRemoveDictionary", [=, &out] { return QRemoveDictionary(d, P(1), &out); }});
    cases.push_back({"QFindDictionary", [=, &out] { return QFindDictionary(d, P(1), &out); }});
    cases.push_back({"QFindFirstDictionary",
                     [=, &find, &out, &out2] { return QFindFirstDictionary(d, nullptr, &find, &out, &out2); }});
  }
  Dictionary *l = live.get();
  cases.push_back({"insert NULL old", [=] { return QInsertDictionary(l, P(1), P(2), nullptr); }});
  cases.push_back({"remove NULL value", [=] { return QRemoveDictionary(l, P(1), nullptr); }});
  cases.push_back({"find NULL value", [=] { return QFindDictionary(l, P(1), nullptr); }});
  cases.push_back({"first NULL find", [=, &out, &out2] { return QFindFirstDictionary(l, nullptr, nullptr, &out, &out2); }});
  cases.push_back({"first NULL key", [=, &find, &out2] { return QFindFirstDictionary(l, nullptr, &find, nullptr, &out2); }});
  cases.push_back({"first NULL value", [=, &find, &out] { return QFindFirstDictionary(l, nullptr, &find, &out, nullptr); }});
  for (DictionaryFind *f : {static_cast<DictionaryFind *>(nullptr), &no_enum, &foreign_enum}) {
    cases.push_back({"QFindNextDictionary", [=, &out, &out2] { return QFindNextDictionary(f, &out, &out2); }});
    cases.push_back({"QFindCloseDictionary", [=] { return QFindCloseDictionary(f); }});
  }
  for (const Case &c : cases) {
    EXPECT_EQ(c.run(), StatusInvalidParameter) << c.name;
    EXPECT_EQ(out, P(-1)) << c.name;
    EXPECT_EQ(out2, P(-1)) << c.name;
    EXPECT_EQ(find, P(-1)) << c.name;
  }
  // A live enumeration with NULL variables.
  ASSERT_EQ(QFindFirstDictionary(l, nullptr, &find, &out, &out2), StatusSuccess);
  EXPECT_EQ(QFindNextDictionary(find, nullptr, &out2), StatusInvalidParameter);
  EXPECT_EQ(QFindNextDictionary(find, &out, nullptr), StatusInvalidParameter);
  EXPECT_EQ(QFindCloseDictionary(find), StatusSuccess);

  EXPECT_EQ(QIsEmptyDictionary(&no_tree), 1);
  EXPECT_EQ(QIsEmptyDictionary(&foreign_tree), 1);
  EXPECT_EQ(no_tree.compare, &CompareNumbers);
  EXPECT_EQ(not_a_tree.root, P(0x10));
  EXPECT_EQ(not_an_enum.signature, 0u);
}

// Tests random insertions, replacements, removals and look-ups against std::map, with the
// enumeration compared regularly (fixed seeds).
TEST(Dictionary, RandomOperationsMatchStdMap) {
  for (uint32_t seed : {7u, 8u, 0xBEEFu}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    DictionaryPtr d = MakeDictionary();
    std::map<intptr_t, intptr_t> model;
    for (int step = 0; step < 3000; ++step) {
      const intptr_t k = rng() % 200;
      const intptr_t v = rng() % 100000 + 1;
      const auto it = model.find(k);
      void *out = P(-1);
      switch (rng() % 4) {
        case 0:
        case 1: {
          const QelStatus s = QInsertDictionary(d.get(), P(k), P(v), &out);
          ASSERT_EQ(s, it == model.end() ? StatusSuccess : StatusAlreadyPresent);
          ASSERT_EQ(N(out), it == model.end() ? -1 : it->second);
          model[k] = v;
          break;
        }
        case 2: {
          const QelStatus s = QRemoveDictionary(d.get(), P(k), &out);
          ASSERT_EQ(s, it == model.end() ? StatusNotFound : StatusSuccess);
          ASSERT_EQ(N(out), it == model.end() ? -1 : it->second);
          if (it != model.end()) model.erase(it);
          break;
        }
        default: {
          const QelStatus s = QFindDictionary(d.get(), P(k), &out);
          ASSERT_EQ(s, it == model.end() ? StatusNotFound : StatusSuccess);
          ASSERT_EQ(N(out), it == model.end() ? -1 : it->second);
        }
      }
      ASSERT_EQ(QIsEmptyDictionary(d.get()), model.empty() ? 1 : 0);
      if (step % 101 == 0) {
        std::map<intptr_t, intptr_t> seen;
        DictionaryFind *find = nullptr;
        void *key = nullptr, *value = nullptr;
        for (QelStatus s = QFindFirstDictionary(d.get(), nullptr, &find, &key, &value);
             s == StatusSuccess; s = QFindNextDictionary(find, &key, &value)) {
          ASSERT_TRUE(seen.empty() || seen.rbegin()->first < N(key)) << "not ascending";
          seen[N(key)] = N(value);
        }
        if (find != nullptr) QFindCloseDictionary(find);
        ASSERT_EQ(seen, model);
      }
    }
  }
}

// Tests that destroying a dictionary releases every block it made (entries, nodes, the tree and the
// record: the library's live-block count returns to where it was), without a search (the comparison
// is not called), also with entries and after a closed enumeration, and after removals that left
// nodes in the tree's pool.
TEST(Dictionary, DestroyReleasesEntriesWithoutComparing) {
  const qel::seam::LiveBlocks blocks = qel::seam::CountLiveBlocks();
  std::atomic<int> calls{0};
  Dictionary *d = nullptr;
  ASSERT_EQ(QCreateDictionary(&CompareNumbers, &calls, &d), StatusSuccess);
  for (intptr_t k = 0; k < 50; ++k) {
    void *old = nullptr;
    ASSERT_EQ(QInsertDictionary(d, P(k), P(k * 10), &old), StatusSuccess);
  }
  EXPECT_EQ(Enumerate(d).size(), 50u);
  for (intptr_t k = 0; k < 5; ++k) {
    void *value = nullptr;
    ASSERT_EQ(QRemoveDictionary(d, P(k), &value), StatusSuccess);
  }
  calls = 0;
  EXPECT_EQ(QDestroyDictionary(d), StatusSuccess);
  EXPECT_EQ(calls.load(), 0);
  const qel::seam::LiveBlocks after = qel::seam::CountLiveBlocks();
  EXPECT_EQ(after.heap, blocks.heap) << "blocks the dictionary made and never released";
}

// Tests that insertions, replacements, removals, look-ups and enumerations from several threads on
// the same keys neither lose nor double a value: every value stored is handed back exactly once
// (as an old value, a removed value, or still stored at the end), and every value seen belongs to
// its key. A look-up or replacement that used an entry after the lock was dropped would hand out a
// value twice or one of a freed entry.
TEST(Dictionary, ThreadsOnTheSameKeysLoseNothing) {
  DictionaryPtr d = MakeDictionary();
  constexpr int kWriters = 4;
  constexpr int kSteps = 4000;
  constexpr intptr_t kKeys = 16;
  // A value encodes its key, its thread and a sequence number: key + kKeys * (thread + 8 * seq).
  auto key_of = [](void *value) { return N(value) % kKeys; };
  std::vector<std::vector<intptr_t>> stored(kWriters), returned(kWriters);
  std::atomic<bool> writers_done{false};
  std::atomic<int> bad_values{0}, bad_order{0}, enumerations{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(500 + t);
      for (intptr_t seq = 1; seq <= kSteps; ++seq) {
        const intptr_t k = rng() % kKeys;
        void *out = nullptr;
        switch (rng() % 3) {
          case 0: {
            const intptr_t v = k + kKeys * (t + 8 * seq);
            const QelStatus s = QInsertDictionary(d.get(), P(k), P(v), &out);
            stored[t].push_back(v);
            if (s == StatusAlreadyPresent) returned[t].push_back(N(out));
            else if (s != StatusSuccess) ++bad_values;
            break;
          }
          case 1:
            if (QRemoveDictionary(d.get(), P(k), &out) == StatusSuccess) returned[t].push_back(N(out));
            break;
          default:
            if (QFindDictionary(d.get(), P(k), &out) == StatusSuccess && key_of(out) != k) ++bad_values;
        }
      }
    });
  }
  threads.emplace_back([&] {  // enumerator
    do {
      DictionaryFind *find = nullptr;
      void *key = nullptr, *value = nullptr;
      intptr_t last = -1;
      for (QelStatus s = QFindFirstDictionary(d.get(), nullptr, &find, &key, &value);
           s == StatusSuccess; s = QFindNextDictionary(find, &key, &value)) {
        if (N(key) <= last) ++bad_order;
        if (key_of(value) != N(key)) ++bad_values;
        last = N(key);
      }
      if (find != nullptr) QFindCloseDictionary(find);
      ++enumerations;
    } while (!writers_done);
  });
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  writers_done = true;
  threads.back().join();

  std::map<intptr_t, int> balance;  // +1 per value stored, -1 per value handed back
  for (int t = 0; t < kWriters; ++t) {
    for (intptr_t v : stored[t]) ++balance[v];
    for (intptr_t v : returned[t]) --balance[v];
  }
  DictionaryFind *find = nullptr;
  void *key = nullptr, *value = nullptr;
  uint32_t remaining = 0;
  for (QelStatus s = QFindFirstDictionary(d.get(), nullptr, &find, &key, &value); s == StatusSuccess;
       s = QFindNextDictionary(find, &key, &value)) {
    --balance[N(value)];
    ++remaining;
  }
  if (find != nullptr) QFindCloseDictionary(find);
  int lost_or_doubled = 0;
  for (const auto &[v, b] : balance) lost_or_doubled += b != 0;
  EXPECT_EQ(lost_or_doubled, 0);
  EXPECT_EQ(bad_values.load(), 0);
  EXPECT_EQ(bad_order.load(), 0);
  EXPECT_GT(enumerations.load(), 0);
  AvlTreeStats stats{};
  ASSERT_EQ(QGetInfoAvlTree(d->tree, QEL_AVL_INFO_STATS, &stats, sizeof stats), 1);
  EXPECT_EQ(stats.in_use_count, remaining);
  EXPECT_LE(remaining, static_cast<uint32_t>(kKeys));
}


// A racer sets this before its insertion: its first allocation then parks it at the rendezvous.
thread_local bool park_at_next_allocation = false;

void ParkRacer(void *rendezvous) {
  if (!park_at_next_allocation) return;
  park_at_next_allocation = false;
  qeltest::Rendezvous::ArriveAt(rendezvous);
}

// Tests that threads inserting the same new key at once get one StatusSuccess and otherwise
// StatusAlreadyPresent, and that every value written comes back exactly once (as an old value or as
// the value stored at the end). Each racer is parked at its first allocation (the allocation seam's
// hook), the moment between its look-up, which found no entry, and the insertion of the entry it
// allocated, until all have arrived. Under the dictionary's hold of the tree lock only one can be
// there; without it every racer would find the key absent and all but one would lose their value.
TEST(Dictionary, RacersOnOneNewKeyHandEveryValueBackOnce) {
  constexpr int kThreads = 6;
  DictionaryPtr d = MakeDictionary();
  for (intptr_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    qeltest::Rendezvous rendezvous(kThreads, 200);
    const qel::seam::Hook park{&ParkRacer, &rendezvous};
    const intptr_t key = 100 + round;
    auto value_of = [&](int t) { return key * 1000 + t; };
    std::vector<QelStatus> statuses(kThreads);
    std::vector<void *> old_values(kThreads, P(-1));
    const HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ASSERT_EQ(WaitForSingleObject(start, 30000), WAIT_OBJECT_0);
        park_at_next_allocation = true;
        statuses[t] = QInsertDictionary(d.get(), P(key), P(value_of(t)), &old_values[t]);
        park_at_next_allocation = false;
      });
    }
    qel::seam::SetAllocationHook(&park);
    SetEvent(start);
    for (std::thread &thread : threads) thread.join();
    qel::seam::SetAllocationHook(nullptr);
    CloseHandle(start);

    std::multiset<intptr_t> returned;
    int inserted = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (statuses[t] == StatusSuccess) {
        ++inserted;
      } else {
        EXPECT_EQ(statuses[t], StatusAlreadyPresent) << "racer " << t;
        returned.insert(N(old_values[t]));
      }
    }
    void *stored = nullptr;
    ASSERT_EQ(QFindDictionary(d.get(), P(key), &stored), StatusSuccess);
    returned.insert(N(stored));
    std::multiset<intptr_t> written;
    for (int t = 0; t < kThreads; ++t) written.insert(value_of(t));
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(returned, written) << "a value came back twice or never";
    EXPECT_EQ(rendezvous.most_inside(), 1) << "racers met between look-up and insertion";
  }
}

}  // namespace
