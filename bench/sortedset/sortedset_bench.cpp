// Sorted set against std::vector with lower_bound + insert, in the same run.
//
// Keys are small integers stored as the element pointers themselves, so neither side allocates per
// element and the comparison is the same work on both sides. Prints ns/op for both and the ratio
// (set / vector), and counts the set's comparisons: ascending insertion must cost at most two each.
// Optional arguments: the key counts to run (default 100000), and the CSV options of
// bench_output.h.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "../common/bench_clock.h"
#include "../common/bench_output.h"
#include "qel_sortedset.h"

namespace {

using qelbench::NowNs;

constexpr uint32_t kDefaultKeys = 100000;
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

qelbench::CsvOutput Csv;

void Print(const char *name, const Result &r, uint32_t n) {
  std::printf("%-28s set %8.1f ns/op   vector %8.1f ns/op   ratio %5.2f   set compares/key %.2f%s\n",
              name, r.set_ns, r.vector_ns, r.set_ns / r.vector_ns,
              static_cast<double>(r.set_compares) / static_cast<double>(n), r.ok ? "" : "   WRONG");
  Csv.Row("sortedset", name, n, "sorted set", r.set_ns);
  Csv.Row("sortedset", name, n, "std::vector + lower_bound", r.vector_ns);
}

// The table of one key count; true when every result was right and ascending insertion stayed
// within two comparisons per key.
bool RunKeys(uint32_t keys) {
  std::vector<uintptr_t> ascending(keys);
  for (uint32_t i = 0; i < keys; ++i) ascending[i] = i + 1;
  std::vector<uintptr_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<uintptr_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(12345));

  std::printf("sorted set vs std::vector + lower_bound/insert, %u keys, best of 3\n", keys);
  const Result asc = Run(ascending, false);
  Print("ascending insert", asc, keys);
  bool ok = asc.ok;
  auto run = [&ok, keys](const char *name, const std::vector<uintptr_t> &order, bool lookups) {
    const Result r = Run(order, lookups);
    Print(name, r, keys);
    ok &= r.ok;
  };
  run("descending insert", descending, false);
  run("random insert", shuffled, false);
  run("random insert + lookup", shuffled, true);

  const bool within = asc.set_compares <= 2ull * keys;
  std::printf("ascending insertion: %llu comparisons for %u keys (limit %u): %s\n",
              static_cast<unsigned long long>(asc.set_compares), keys, 2 * keys,
              within ? "ok" : "EXCEEDED");
  return within && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (!Csv.Parse(&argc, argv)) return 2;
  std::vector<uint32_t> sizes;
  if (!qelbench::ParseCounts(argc, argv, &sizes)) return 2;
  if (sizes.empty()) sizes = {kDefaultKeys};
  bool ok = true;
  for (uint32_t keys : sizes) ok &= RunKeys(keys);
  return ok ? 0 : 1;
}
