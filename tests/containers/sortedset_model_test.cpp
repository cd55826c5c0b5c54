#include <random>
#include <set>
#include <thread>

#include "sortedset_support.h"
#include "support/rendezvous.h"

namespace settest {
namespace {

constexpr int32_t kKeyRange = 400;  // crosses the 100-slot growth steps several times

// The whole set against the model: order, content, payloads, count, live elements, capacity.
void ExpectMatchesModel(const SortedSet *set, const std::set<int32_t> &model, const int32_t *payloads,
                        uint32_t model_capacity) {
  ASSERT_EQ(set->count, model.size());
  ASSERT_EQ(set->capacity, model_capacity);
  ASSERT_EQ(g.live.load(), static_cast<int>(model.size()));
  uint32_t i = 0;
  for (int32_t key : model) {
    const Item *stored = static_cast<const Item *>(set->elements[i++]);
    ASSERT_EQ(stored->key, key);
    ASSERT_EQ(stored->payload, payloads[key]) << "key " << key;
  }
}

// Tests random insertions (locked and Unsafe, with and without replacement, with failing
// duplicates), removals and look-ups against std::set, checking every answer and, regularly, the
// array, the payloads, the capacity steps and an enumeration.
TEST_F(SortedSetTest, RandomOperationsMatchStdSet) {
  for (uint32_t seed : {1u, 2u, 3u, 0xC0FFEEu}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    SetPtr set = MakeSet();
    std::set<int32_t> model;
    int32_t payloads[kKeyRange] = {};
    uint32_t model_capacity = 0;
    for (int step = 0; step < 4000; ++step) {
      Item key{static_cast<int32_t>(rng() % kKeyRange), static_cast<int32_t>(rng() % 1000)};
      const bool present = model.count(key.key) != 0;
      const bool unsafe = rng() % 2 == 0;
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {  // insert, sometimes replacing
          const int32_t replace = rng() % 3 == 0 ? 1 : 0;
          if (set->count == model_capacity) model_capacity += SORTED_SET_GROWTH;
          const QelStatus status = unsafe ? QSETInsertUnsafe(set.get(), &key, replace)
                                          : QSETInsert(set.get(), &key, replace);
          if (!present) {
            ASSERT_EQ(status, StatusSuccess);
            model.insert(key.key);
            payloads[key.key] = key.payload;
          } else if (replace != 0) {
            ASSERT_EQ(status, StatusSuccess);
            payloads[key.key] = key.payload;
          } else {
            ASSERT_EQ(status, StatusAlreadyPresent);
          }
          break;
        }
        case 3: {  // insert with a failing duplicate
          if (set->count == model_capacity) model_capacity += SORTED_SET_GROWTH;
          g.fail_duplicate = true;
          const QelStatus status = QSETInsert(set.get(), &key, 0);
          g.fail_duplicate = false;
          ASSERT_EQ(status, present ? StatusAlreadyPresent : StatusNoMemory);
          break;
        }
        case 4:
        case 5: {
          const QelStatus status =
              unsafe ? QSETRemoveUnsafe(set.get(), &key) : QSETRemove(set.get(), &key);
          ASSERT_EQ(status, present ? StatusSuccess : StatusNotFound);
          model.erase(key.key);
          break;
        }
        default: {
          const QelStatus status =
              unsafe ? QSETLookupUnsafe(set.get(), &key) : QSETLookup(set.get(), &key);
          ASSERT_EQ(status, present ? StatusSuccess : StatusNotFound);
          break;
        }
      }
      if (step % 97 == 0) {
        ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel(set.get(), model, payloads, model_capacity));
        Item buffer{};
        std::vector<int32_t> seen;
        for (QelStatus s = QSETFindFirst(set.get(), &buffer); s == SetStatusElementCopied;
             s = QSETFindNext(set.get(), &buffer)) {
          seen.push_back(buffer.key);
        }
        QSETFindClose(set.get());
        ASSERT_EQ(seen, std::vector<int32_t>(model.begin(), model.end()));
        uint32_t count = 0, size = 4;
        ASSERT_EQ(QSETGetConfig(set.get(), SET_CONFIG_COUNT, &count, &size), StatusSuccess);
        ASSERT_EQ(count, model.size());
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel(set.get(), model, payloads, model_capacity));
  }
}

// Tests that the locked forms keep the set consistent while threads insert, remove and look up the
// same keys: every success is accounted for, the array stays ascending, nothing leaks.
TEST_F(SortedSetTest, ThreadsOnTheSameKeysKeepTheSetConsistent) {
  SetPtr set = MakeSet();
  constexpr int kThreads = 6;
  constexpr int kSteps = 3000;
  std::atomic<int> net{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int i = 0; i < kSteps; ++i) {
        Item key{static_cast<int32_t>(rng() % 64), t};
        switch (rng() % 3) {
          case 0:
            if (QSETInsert(set.get(), &key, 0) == StatusSuccess) ++net;
            break;
          case 1:
            if (QSETRemove(set.get(), &key) == StatusSuccess) --net;
            break;
          default: {
            const QelStatus s = QSETLookup(set.get(), &key);
            if (s != StatusSuccess && s != StatusNotFound) ADD_FAILURE() << "lookup " << s;
          }
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(set->count, static_cast<uint32_t>(net.load()));
  EXPECT_EQ(g.live.load(), net.load());
  const std::vector<int32_t> keys = StoredKeys(set.get());
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
}

// The rendezvous of the racing insertions below, reached from the duplicate routine.
qeltest::Rendezvous *parking = nullptr;

void *QEL_CALLBACK ParkingDuplicate(const void *key) {
  if (parking != nullptr) parking->Arrive();
  return DuplicateItem(key);
}

// Tests that threads inserting different keys at once each land exactly once and in order: the
// duplicate routine, which the set calls after its search and before it moves the array, parks each
// racer until all have arrived. Under the set's lock only one can be there; without it every racer
// would have searched the same array and would write the same slot.
TEST_F(SortedSetTest, RacingInsertionsEachLandOnceInOrder) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SetPtr set = MakeSet();
    for (int32_t k : {0, 1000}) {
      Item key{k, 0};
      ASSERT_EQ(QSETInsert(set.get(), &key, 0), StatusSuccess);
    }
    ASSERT_EQ(QSETSetConfig(set.get(), SET_CONFIG_DUPLICATE, reinterpret_cast<void *>(&ParkingDuplicate)),
              StatusSuccess);
    qeltest::Rendezvous rendezvous(kThreads, 200);
    std::vector<QelStatus> statuses(kThreads, StatusFailure);
    const HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ASSERT_EQ(WaitForSingleObject(start, 30000), WAIT_OBJECT_0);
        Item key{1 + t, t};
        statuses[t] = QSETInsert(set.get(), &key, 0);
      });
    }
    parking = &rendezvous;
    SetEvent(start);
    for (std::thread &thread : threads) thread.join();
    parking = nullptr;
    CloseHandle(start);

    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(statuses[t], StatusSuccess) << "racer " << t;
    std::vector<int32_t> expected{0};
    for (int t = 0; t < kThreads; ++t) expected.push_back(1 + t);
    expected.push_back(1000);
    EXPECT_EQ(StoredKeys(set.get()), expected) << "an insertion was lost, doubled or misplaced";
    EXPECT_EQ(g.live.load(), kThreads + 2);
    EXPECT_EQ(rendezvous.most_inside(), 1) << "racers met inside the locked insertion";
  }
}

// Tests the search position directly: present and absent keys land at the right index for every
// size from 0 to 40, including the first/last shortcut slots.
TEST_F(SortedSetTest, SearchPositionsForEverySize) {
  for (uint32_t size = 0; size <= 40; ++size) {
    SetPtr set = MakeSet();
    for (uint32_t i = 0; i < size; ++i) {
      Item key{static_cast<int32_t>(i * 2 + 1), 0};
      ASSERT_EQ(QSETInsertUnsafe(set.get(), &key, 0), StatusSuccess);
    }
    for (int32_t k = 0; k <= static_cast<int32_t>(size * 2); ++k) {
      Item key{k, 0};
      const qel::SetPosition at = qel::SearchSet(set.get(), &key);
      ASSERT_EQ(at.present, k % 2 == 1) << "size " << size << " key " << k;
      ASSERT_EQ(at.index, static_cast<uint32_t>(k / 2)) << "size " << size << " key " << k;
    }
  }
}

}  // namespace
}  // namespace settest
