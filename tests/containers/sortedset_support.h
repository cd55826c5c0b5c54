// Test elements for the sorted set: heap records counted on creation and release, so a test can
// tell a leak or a double release from the count of live records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "containers/sortedset_internal.h"
#include "frame/seams.h"
#include "qel_sortedset.h"

namespace settest {

struct Item {
  int32_t key;
  int32_t payload;
};

struct Counters {
  std::atomic<int> compares{0};
  std::atomic<int> duplicates{0};
  std::atomic<int> releases{0};
  std::atomic<int> copies{0};
  std::atomic<int> live{0};
  std::atomic<bool> fail_duplicate{false};
  std::atomic<bool> saw_null_key{false};
  void Reset() {
    compares = duplicates = releases = copies = live = 0;
    fail_duplicate = saw_null_key = false;
  }
};

inline Counters g;

inline int32_t QEL_CALLBACK CompareItems(const void *key, const void *element) {
  ++g.compares;
  if (key == nullptr) {
    g.saw_null_key = true;
    return -1;
  }
  const int32_t a = static_cast<const Item *>(key)->key;
  const int32_t b = static_cast<const Item *>(element)->key;
  return a < b ? -1 : (a > b ? 1 : 0);
}

inline void *QEL_CALLBACK DuplicateItem(const void *key) {
  ++g.duplicates;
  if (g.fail_duplicate) return nullptr;
  ++g.live;
  return new Item(*static_cast<const Item *>(key));
}

inline void QEL_CALLBACK ReleaseItem(void *element) {
  ++g.releases;
  --g.live;
  delete static_cast<Item *>(element);
}

inline void QEL_CALLBACK CopyItem(void *destination, const void *source) {
  ++g.copies;
  *static_cast<Item *>(destination) = *static_cast<const Item *>(source);
}

struct SetDeleter {
  void operator()(SortedSet *set) const { EXPECT_EQ(QSETFree(set), StatusSuccess); }
};
using SetPtr = std::unique_ptr<SortedSet, SetDeleter>;

// A complete set of Items; with_copy also sets the copy routine.
inline SetPtr MakeSet(bool with_copy = true) {
  SortedSet *set = QSETInitialize();
  EXPECT_NE(set, nullptr);
  EXPECT_EQ(QSETSetConfig(set, SET_CONFIG_COMPARE, reinterpret_cast<void *>(&CompareItems)),
            StatusSuccess);
  EXPECT_EQ(QSETSetConfig(set, SET_CONFIG_DUPLICATE, reinterpret_cast<void *>(&DuplicateItem)),
            StatusSuccess);
  EXPECT_EQ(QSETSetConfig(set, SET_CONFIG_RELEASE, reinterpret_cast<void *>(&ReleaseItem)),
            StatusSuccess);
  if (with_copy) {
    EXPECT_EQ(QSETSetConfig(set, SET_CONFIG_COPY, reinterpret_cast<void *>(&CopyItem)),
              StatusSuccess);
  }
  return SetPtr(set);
}

// The keys in array order, read from the record itself.
inline std::vector<int32_t> StoredKeys(const SortedSet *set) {
  std::vector<int32_t> keys;
  for (uint32_t i = 0; i < set->count; ++i) keys.push_back(static_cast<Item *>(set->elements[i])->key);
  return keys;
}

// Every test frees what it made: its elements (counted by the routines above) and the sets' own
// blocks (the record, its lock, its array: the library's live-block count).
class SortedSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g.Reset();
    blocks_ = qel::seam::CountLiveBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(g.live.load(), 0) << "elements leaked or released twice";
    EXPECT_EQ(qel::seam::CountLiveBlocks(), blocks_) << "set blocks leaked or released twice";
  }

 private:
  qel::seam::LiveBlocks blocks_{};
};

}  // namespace settest
