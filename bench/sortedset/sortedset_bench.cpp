// Sorted set against std::vector with lower_bound + insert, in the same run.
//
// Keys are small integers stored as the element pointers themselves, so neither side allocates per
// element and the comparison is the same work on both sides. Prints ns/op for both and the ratio
// (set / vector), and counts the set's comparisons: ascending insertion must cost at most two each.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "../common/bench_clock.h"
#include "qel_sortedset.h"

namespace {

using qelbench::NowNs;

constexpr uint32_t kKeys = 100000;
uint64_t g_compares = 0;

int32_t QEL_CALLBACK CompareWords(const void *key, const void *element) {
  ++g_compares;
  const auto a = reinterpret_cast<uintptr_t>(key);
  const auto b = reinterpret_cast<uintptr_t>(element);
  return a < b ? -1 : (a > b ? 1 : 0);
}
void *QEL_CALLBACK DuplicateWord(const void *key) { return const_cast<void *>(key); }
void QEL_CALLBACK ReleaseWord(void *) {}

SortedSet *NewSet() {
  SortedSet *set = QSETInitialize();
  QSETSetConfig(set, SET_CONFIG_COMPARE, reinterpret_cast<void *>(&CompareWords));
  QSETSetConfig(set, SET_CONFIG_DUPLICATE, reinterpret_cast<void *>(&DuplicateWord));
  QSETSetConfig(set, SET_CONFIG_RELEASE, reinterpret_cast<void *>(&ReleaseWord));
  return set;
}

struct Result {
  double set_ns, vector_ns;
  uint64_t set_compares;
  bool ok;
};

// Inserts keys (then looks each one up) in both containers; best of a few rounds.
Result Run(const std::vector<uintptr_t> &keys, bool lookups) {
  Result best{1e300, 1e300, 0, true};
  for (int round = 0; round < 3; ++round) {
    SortedSet *set = NewSet();
    g_compares = 0;
    double start = NowNs();
    for (uintptr_t k : keys) best.ok &= QSETInsert(set, reinterpret_cast<void *>(k), 0) == StatusSuccess;
    if (lookups) {
      for (uintptr_t k : keys) best.ok &= QSETLookup(set, reinterpret_cast<void *>(k)) == StatusSuccess;
    }
    best.set_ns = std::min(best.set_ns, (NowNs() - start) / static_cast<double>(keys.size()));
    best.set_compares = g_compares;
    best.ok &= set->count == keys.size();
    QSETFree(set);

    std::vector<uintptr_t> vec;
    uint64_t found = 0;
    start = NowNs();
    for (uintptr_t k : keys) {
      auto at = std::lower_bound(vec.begin(), vec.end(), k);
      if (at == vec.end() || *at != k) vec.insert(at, k);
    }
    if (lookups) {
      for (uintptr_t k : keys) found += std::binary_search(vec.begin(), vec.end(), k) ? 1 : 0;
    }
    best.vector_ns = std::min(best.vector_ns, (NowNs() - start) / static_cast<double>(keys.size()));
    best.ok &= vec.size() == keys.size() && (!lookups || found == keys.size());
  }
  return best;
}

void Print(const char *name, const Result &r, size_t n) {
  std::printf("%-28s set %8.1f ns/op   vector %8.1f ns/op   ratio %5.2f   set compares/key %.2f%s\n",
              name, r.set_ns, r.vector_ns, r.set_ns / r.vector_ns,
              static_cast<double>(r.set_compares) / static_cast<double>(n), r.ok ? "" : "   WRONG");
}

}  // namespace

int main() {
  std::vector<uintptr_t> ascending(kKeys);
  for (uint32_t i = 0; i < kKeys; ++i) ascending[i] = i + 1;
  std::vector<uintptr_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<uintptr_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(12345));

  std::printf("sorted set vs std::vector + lower_bound/insert, %u keys, best of 3\n", kKeys);
  const Result asc = Run(ascending, false);
  Print("ascending insert", asc, kKeys);
  Print("descending insert", Run(descending, false), kKeys);
  Print("random insert", Run(shuffled, false), kKeys);
  Print("random insert + lookup", Run(shuffled, true), kKeys);

  const bool within = asc.set_compares <= 2ull * kKeys;
  std::printf("ascending insertion: %llu comparisons for %u keys (limit %u): %s\n",
              static_cast<unsigned long long>(asc.set_compares), kKeys, 2 * kKeys,
              within ? "ok" : "EXCEEDED");
  return within && asc.ok ? 0 : 1;
}
