#include <cstring>
#include <functional>
#include <string>

#include "sortedset_support.h"

namespace settest {
namespace {

struct Operation {
  const char *name;
  std::function<QelStatus(SortedSet *)> run;
};

Item g_key{1, 0};
Item g_buffer{0, 0};

// Every export except QSETInitialize and QSETSetConfig, with valid other arguments.
std::vector<Operation> SetOperations() {
  return {
      {"QSETInsert", [](SortedSet *s) { return QSETInsert(s, &g_key, 0); }},
      {"QSETInsertUnsafe", [](SortedSet *s) { return QSETInsertUnsafe(s, &g_key, 0); }},
      {"QSETRemove", [](SortedSet *s) { return QSETRemove(s, &g_key); }},
      {"QSETRemoveUnsafe", [](SortedSet *s) { return QSETRemoveUnsafe(s, &g_key); }},
      {"QSETLookup", [](SortedSet *s) { return QSETLookup(s, &g_key); }},
      {"QSETLookupUnsafe", [](SortedSet *s) { return QSETLookupUnsafe(s, &g_key); }},
      {"QSETGetConfig",
       [](SortedSet *s) {
         uint32_t size = 4, count = 0;
         return QSETGetConfig(s, SET_CONFIG_COUNT, &count, &size);
       }},
      {"QSETFindFirst", [](SortedSet *s) { return QSETFindFirst(s, &g_buffer); }},
      {"QSETFindNext", [](SortedSet *s) { return QSETFindNext(s, &g_buffer); }},
      {"QSETFindClose", [](SortedSet *s) { return QSETFindClose(s); }},
      {"QSETFree", [](SortedSet *s) { return QSETFree(s); }},
      {"QSETFreeUnsafe", [](SortedSet *s) { return QSETFreeUnsafe(s); }},
  };
}

// Tests that a set missing any of the compare, duplicate and release routines refuses every
// operation (the copy routine alone does not make it usable), and that the three make it usable.
TEST_F(SortedSetTest, IncompleteSetRefusesEveryOperation) {
  struct Case {
    bool compare, duplicate, release, copy;
  };
  const Case cases[] = {{false, false, false, false}, {true, false, false, true},
                        {true, true, false, true},    {true, false, true, true},
                        {false, true, true, true}};
  for (const Case &c : cases) {
    g.Reset();
    SortedSet *set = QSETInitialize();
    ASSERT_NE(set, nullptr);
    auto maybe = [](bool on, auto routine) { return on ? reinterpret_cast<void *>(routine) : nullptr; };
    QSETSetConfig(set, SET_CONFIG_COMPARE, maybe(c.compare, &CompareItems));
    QSETSetConfig(set, SET_CONFIG_DUPLICATE, maybe(c.duplicate, &DuplicateItem));
    QSETSetConfig(set, SET_CONFIG_RELEASE, maybe(c.release, &ReleaseItem));
    QSETSetConfig(set, SET_CONFIG_COPY, maybe(c.copy, &CopyItem));
    const SortedSet before = *set;
    for (const Operation &op : SetOperations()) {
      EXPECT_EQ(op.run(set), StatusInvalidParameter)
          << op.name << " with routines " << c.compare << c.duplicate << c.release;
      EXPECT_EQ(std::memcmp(&before, set, sizeof before), 0) << op.name << " changed the set";
    }
    EXPECT_EQ(g.compares + g.duplicates + g.releases + g.copies, 0);
    // Completing the set makes it usable (and freeable).
    QSETSetConfig(set, SET_CONFIG_COMPARE, reinterpret_cast<void *>(&CompareItems));
    QSETSetConfig(set, SET_CONFIG_DUPLICATE, reinterpret_cast<void *>(&DuplicateItem));
    QSETSetConfig(set, SET_CONFIG_RELEASE, reinterpret_cast<void *>(&ReleaseItem));
    EXPECT_EQ(QSETInsert(set, &g_key, 0), StatusSuccess);
    EXPECT_EQ(QSETFree(set), StatusSuccess);
  }
}

// Tests that NULL sets and records without the live signature are refused by every export, the
// Unsafe forms included (a freed set is such a record), without a write to the record and without
// entering its (absent) lock.
TEST_F(SortedSetTest, BadSetsAreRefusedByEveryExport) {
  EXPECT_EQ(QSETSetConfig(nullptr, SET_CONFIG_COMPARE, nullptr), StatusInvalidParameter);
  for (const Operation &op : SetOperations()) {
    EXPECT_EQ(op.run(nullptr), StatusInvalidParameter) << op.name << " on NULL";
  }

  for (uint32_t signature : {0u, SORTED_SET_FREED_SIGNATURE, 0xDEADBEEFu}) {
    SortedSet foreign{};
    foreign.signature = signature;  // lock NULL: entering it would crash
    foreign.compare = &CompareItems;
    foreign.duplicate = &DuplicateItem;
    foreign.release = &ReleaseItem;
    foreign.copy = &CopyItem;
    foreign.enumeration_active = 1;
    const SortedSet before = foreign;
    EXPECT_EQ(QSETSetConfig(&foreign, SET_CONFIG_COPY, nullptr), StatusInvalidParameter);
    for (const Operation &op : SetOperations()) {
      EXPECT_EQ(op.run(&foreign), StatusInvalidParameter) << op.name << " on signature " << signature;
      EXPECT_EQ(std::memcmp(&before, &foreign, sizeof before), 0) << op.name << " changed the record";
    }
    foreign.release = nullptr;
    for (const Operation &op : SetOperations()) {
      EXPECT_EQ(op.run(&foreign), StatusInvalidParameter) << op.name << " incomplete foreign";
    }
  }
  EXPECT_EQ(g.duplicates + g.releases + g.copies, 0);
}

// Tests the NULL key and buffer rules: the locked forms refuse a NULL key before the compare
// routine runs, the Unsafe forms hand it to the compare routine, and a NULL buffer or size address
// is refused.
TEST_F(SortedSetTest, NullKeysAndBuffers) {
  SetPtr set = MakeSet();
  Item one{1, 0};
  ASSERT_EQ(QSETInsert(set.get(), &one, 0), StatusSuccess);
  g.compares = 0;
  EXPECT_EQ(QSETInsert(set.get(), nullptr, 0), StatusInvalidParameter);
  EXPECT_EQ(QSETRemove(set.get(), nullptr), StatusInvalidParameter);
  EXPECT_EQ(QSETLookup(set.get(), nullptr), StatusInvalidParameter);
  EXPECT_EQ(g.compares, 0);
  EXPECT_FALSE(g.saw_null_key);

  EXPECT_EQ(QSETLookupUnsafe(set.get(), nullptr), StatusNotFound);  // our compare: NULL sorts first
  EXPECT_TRUE(g.saw_null_key);
  EXPECT_EQ(QSETRemoveUnsafe(set.get(), nullptr), StatusNotFound);

  EXPECT_EQ(QSETFindFirst(set.get(), nullptr), StatusInvalidParameter);
  EXPECT_EQ(set->enumeration_active, 0u);
  Item buffer{};
  ASSERT_EQ(QSETFindFirst(set.get(), &buffer), SetStatusElementCopied);
  EXPECT_EQ(QSETFindNext(set.get(), nullptr), StatusInvalidParameter);
  EXPECT_EQ(QSETGetConfig(set.get(), SET_CONFIG_COUNT, &buffer, nullptr), StatusInvalidParameter);
  EXPECT_EQ(QSETFindClose(set.get()), StatusSuccess);
}

// Tests the growth rule: no array before the first insertion, 100 slots after it, 200 at the 101st
// element, growth before the search (also for a key already present), and no shrinking.
TEST_F(SortedSetTest, CapacityGrowsByHundredBeforeTheSearch) {
  SetPtr set = MakeSet();
  EXPECT_EQ(set->capacity, 0u);
  EXPECT_EQ(set->elements, nullptr);
  for (int32_t k = 0; k < 100; ++k) {
    Item key{k, 0};
    ASSERT_EQ(QSETInsert(set.get(), &key, 0), StatusSuccess);
    ASSERT_EQ(set->capacity, 100u) << "after " << k + 1 << " insertions";
  }
  Item present{50, 0};
  EXPECT_EQ(QSETInsert(set.get(), &present, 0), StatusAlreadyPresent);
  EXPECT_EQ(set->capacity, 200u);
  EXPECT_EQ(set->count, 100u);

  SetPtr other = MakeSet();
  for (int32_t k = 0; k < 101; ++k) {
    Item key{k, 0};
    ASSERT_EQ(QSETInsert(other.get(), &key, 0), StatusSuccess);
  }
  EXPECT_EQ(other->capacity, 200u);
  for (int32_t k = 0; k < 101; ++k) {
    Item key{k, 0};
    ASSERT_EQ(QSETRemove(other.get(), &key), StatusSuccess);
  }
  EXPECT_EQ(other->count, 0u);
  EXPECT_EQ(other->capacity, 200u);
  EXPECT_NE(other->elements, nullptr);
  EXPECT_EQ(QSETRemove(other.get(), &present), StatusNotFound);
}

// Tests insertion of a present key under each replace/copy combination: only the flag together with
// a copy routine changes the stored element (through copy(stored, key)); nothing is duplicated.
TEST_F(SortedSetTest, ReplacementNeedsFlagAndCopyRoutine) {
  struct Case {
    int32_t replace;
    bool copy;
    QelStatus expected;
    int32_t payload_after;
  };
  const Case cases[] = {{0, true, StatusAlreadyPresent, 10},
                        {1, true, StatusSuccess, 20},
                        {-7, true, StatusSuccess, 20},
                        {1, false, StatusAlreadyPresent, 10},
                        {0, false, StatusAlreadyPresent, 10}};
  for (const Case &c : cases) {
    SetPtr set = MakeSet(c.copy);
    Item first{7, 10}, again{7, 20};
    ASSERT_EQ(QSETInsert(set.get(), &first, 0), StatusSuccess);
    const int duplicates = g.duplicates;
    const int copies = g.copies;
    EXPECT_EQ(QSETInsert(set.get(), &again, c.replace), c.expected) << c.replace << c.copy;
    EXPECT_EQ(set->count, 1u);
    EXPECT_EQ(g.duplicates, duplicates);
    EXPECT_EQ(static_cast<Item *>(set->elements[0])->payload, c.payload_after);
    EXPECT_EQ(g.copies - copies, c.payload_after == 20 ? 1 : 0);
  }
}

// Tests that insertions in any order leave the array ascending, and that the first/last tests make
// ascending insertion cost at most two comparisons and descending insertion one.
TEST_F(SortedSetTest, OrderAndComparisonCounts) {
  SetPtr set = MakeSet();
  for (int32_t k : {5, 4, 3, 2, 1}) {
    Item key{k, 0};
    ASSERT_EQ(QSETInsert(set.get(), &key, 0), StatusSuccess);
  }
  EXPECT_EQ(StoredKeys(set.get()), (std::vector<int32_t>{1, 2, 3, 4, 5}));

  struct Case {
    const char *name;
    int32_t first, step;
    int max_per_insert;
  };
  for (const Case &c : {Case{"ascending", 0, 1, 2}, Case{"descending", 999, -1, 1}}) {
    SetPtr s = MakeSet();
    for (int32_t i = 0; i < 1000; ++i) {
      Item key{c.first + i * c.step, 0};
      g.compares = 0;
      ASSERT_EQ(QSETInsert(s.get(), &key, 0), StatusSuccess);
      ASSERT_LE(g.compares, c.max_per_insert) << c.name << " insertion " << i;
    }
    std::vector<int32_t> expected(1000);
    for (int32_t i = 0; i < 1000; ++i) expected[i] = i;
    EXPECT_EQ(StoredKeys(s.get()), expected) << c.name;
  }
}

int32_t QEL_CALLBACK SevenForEqual(const void *key, const void *element) {
  const int32_t r = CompareItems(key, element);
  return r == 0 ? 7 : r;
}

int32_t QEL_CALLBACK TwoForAfter(const void *key, const void *element) {
  const int32_t r = CompareItems(key, element);
  return r == 1 ? 2 : r;
}

// Tests that only -1 and +1 steer the search: an "equal" answer of 7 is found at the first, last and
// middle positions, and a routine that answers 2 for "after" can never put a key out of order.
TEST_F(SortedSetTest, OnlyMinusOneAndOneSteer) {
  SetPtr set = MakeSet();
  for (int32_t k = 0; k < 50; ++k) {
    Item key{k * 2, 0};
    ASSERT_EQ(QSETInsert(set.get(), &key, 0), StatusSuccess);
  }
  ASSERT_EQ(QSETSetConfig(set.get(), SET_CONFIG_COMPARE, reinterpret_cast<void *>(&SevenForEqual)),
            StatusSuccess);
  for (int32_t k = 0; k < 100; ++k) {
    Item key{k, 0};
    EXPECT_EQ(QSETLookup(set.get(), &key), k % 2 == 0 ? StatusSuccess : StatusNotFound) << k;
    EXPECT_EQ(QSETInsert(set.get(), &key, 0), k % 2 == 0 ? StatusAlreadyPresent : StatusSuccess);
  }
  EXPECT_EQ(set->count, 100u);

  SetPtr skewed = MakeSet();
  ASSERT_EQ(QSETSetConfig(skewed.get(), SET_CONFIG_COMPARE, reinterpret_cast<void *>(&TwoForAfter)),
            StatusSuccess);
  for (int32_t k : {50, 10, 90, 30, 70, 5, 95, 60, 40, 1}) {
    Item key{k, 0};
    QSETInsert(skewed.get(), &key, 0);
  }
  const std::vector<int32_t> keys = StoredKeys(skewed.get());
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
}

// Tests setting indexes and the count query: only 0-3 can be set, only 4 can be read, a short or
// missing buffer answers StatusBufferTooSmall, and the size variable becomes 4 exactly when index 4
// was asked for.
TEST_F(SortedSetTest, ConfigIndexesAndCountQuery) {
  SetPtr set = MakeSet();
  for (int32_t k = 0; k < 3; ++k) {
    Item key{k, 0};
    ASSERT_EQ(QSETInsert(set.get(), &key, 0), StatusSuccess);
  }
  for (uint32_t index : {4u, 5u, 0xFFFFFFFFu}) {
    EXPECT_EQ(QSETSetConfig(set.get(), index, nullptr), StatusUnknownSetting) << index;
  }
  EXPECT_TRUE(qel::IsSetComplete(set.get()));

  struct Case {
    uint32_t index, size;
    bool buffer;
    QelStatus expected;
    uint32_t size_after, value_after;
  };
  const Case cases[] = {
      {4, 4, true, StatusSuccess, 4, 3},         {4, 64, true, StatusSuccess, 4, 3},
      {4, 2, true, StatusBufferTooSmall, 4, 99}, {4, 0, true, StatusBufferTooSmall, 4, 99},
      {4, 4, false, StatusBufferTooSmall, 4, 99}, {0, 4, true, StatusUnknownSetting, 4, 99},
      {3, 17, true, StatusUnknownSetting, 17, 99}, {5, 17, true, StatusUnknownSetting, 17, 99},
  };
  for (const Case &c : cases) {
    uint32_t value = 99, size = c.size;
    EXPECT_EQ(QSETGetConfig(set.get(), c.index, c.buffer ? &value : nullptr, &size), c.expected)
        << "index " << c.index << " size " << c.size;
    EXPECT_EQ(size, c.size_after) << "index " << c.index << " size " << c.size;
    EXPECT_EQ(value, c.value_after) << "index " << c.index << " size " << c.size;
  }
}

// Tests the enumeration: copies in ascending order answering 1, then StatusNoMoreEntries while it
// stays open, refusal once closed, and a failing QSETFindFirst (empty set, no copy routine) that
// leaves it closed.
TEST_F(SortedSetTest, EnumerationCopiesInOrder) {
  SetPtr set = MakeSet();
  for (int32_t k : {3, 1, 2}) {
    Item key{k, k * 10};
    ASSERT_EQ(QSETInsert(set.get(), &key, 0), StatusSuccess);
  }
  Item buffer{};
  std::vector<int32_t> seen;
  QelStatus status = QSETFindFirst(set.get(), &buffer);
  while (status == SetStatusElementCopied) {
    EXPECT_EQ(buffer.payload, buffer.key * 10);
    seen.push_back(buffer.key);
    status = QSETFindNext(set.get(), &buffer);
  }
  EXPECT_EQ(status, StatusNoMoreEntries);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(set->enumeration_active, 1u);
  EXPECT_EQ(QSETFindNext(set.get(), &buffer), StatusNoMoreEntries);
  EXPECT_EQ(QSETFindClose(set.get()), StatusSuccess);
  EXPECT_EQ(set->enumeration_active, 0u);
  EXPECT_EQ(set->cursor, 0u);
  EXPECT_EQ(QSETFindNext(set.get(), &buffer), StatusInvalidParameter);

  // Restarting rewinds an open enumeration.
  ASSERT_EQ(QSETFindFirst(set.get(), &buffer), SetStatusElementCopied);
  ASSERT_EQ(QSETFindNext(set.get(), &buffer), SetStatusElementCopied);
  ASSERT_EQ(QSETFindFirst(set.get(), &buffer), SetStatusElementCopied);
  EXPECT_EQ(buffer.key, 1);
  QSETFindClose(set.get());

  SetPtr empty = MakeSet();
  EXPECT_EQ(QSETFindFirst(empty.get(), &buffer), StatusNoMoreEntries);
  EXPECT_EQ(empty->enumeration_active, 0u);

  SetPtr no_copy = MakeSet(false);
  Item key{1, 0};
  ASSERT_EQ(QSETInsert(no_copy.get(), &key, 0), StatusSuccess);
  EXPECT_EQ(QSETFindFirst(no_copy.get(), &buffer), StatusInvalidParameter);
  EXPECT_EQ(no_copy->enumeration_active, 0u);
}

// Tests that a failed duplicate leaves the elements as they were, and that freeing releases every
// element exactly once (the fixture checks the live count).
TEST_F(SortedSetTest, FailedDuplicateChangesNothingAndFreeReleasesAll) {
  SetPtr set = MakeSet();
  for (int32_t k = 0; k < 10; ++k) {
    Item key{k * 2, 0};
    ASSERT_EQ(QSETInsert(set.get(), &key, 0), StatusSuccess);
  }
  const std::vector<int32_t> before = StoredKeys(set.get());
  g.fail_duplicate = true;
  for (int32_t k : {-1, 5, 99}) {
    Item key{k, 0};
    EXPECT_EQ(QSETInsert(set.get(), &key, 0), StatusNoMemory);
    EXPECT_EQ(QSETInsertUnsafe(set.get(), &key, 0), StatusNoMemory);
  }
  Item present{4, 0};
  EXPECT_EQ(QSETInsert(set.get(), &present, 0), StatusAlreadyPresent);
  g.fail_duplicate = false;
  EXPECT_EQ(StoredKeys(set.get()), before);
  EXPECT_EQ(g.live, 10);
  set.reset();
  EXPECT_EQ(g.releases, 10);
}

}  // namespace
}  // namespace settest
