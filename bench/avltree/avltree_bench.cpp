// AVL tree against std::set in the same run: insert, look-up, removal and a full in-order walk at
// 1e3..1e6 elements. Both containers order the same records with the same comparison routine,
// called through a function pointer; std::set runs bare and guarded by a CRITICAL_SECTION (the tree
// always takes its lock). Prints ns per operation, the ratios, and the comparisons per look-up
// against the AVL height bound 1.44 log2(n+2).
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "../common/bench_clock.h"
#include "qel_avltree.h"

namespace {

using qelbench::NowNs;

struct Item {
  int32_t key;
};

int32_t QEL_CALLBACK CompareItems(AvlTree *, const void *key, const void *element) {
  const int32_t a = static_cast<const Item *>(key)->key;
  const int32_t b = static_cast<const Item *>(element)->key;
  return a < b ? -1 : (a > b ? 1 : 0);
}

uint64_t g_comparisons = 0;
int32_t QEL_CALLBACK CountingCompare(AvlTree *tree, const void *key, const void *element) {
  ++g_comparisons;
  return CompareItems(tree, key, element);
}

// Read through a volatile so that neither container gets an inlined comparison.
AvlCompareRoutine volatile g_compare = CompareItems;

struct RoutineLess {
  AvlCompareRoutine compare;
  bool operator()(const void *a, const void *b) const { return compare(nullptr, a, b) == -1; }
};
using PeerSet = std::set<const void *, RoutineLess>;

struct Timings {
  double insert = 1e300, lookup = 1e300, remove = 1e300, walk = 1e300;  // ns per operation
  void KeepBest(const Timings &t) {
    insert = std::min(insert, t.insert);
    lookup = std::min(lookup, t.lookup);
    remove = std::min(remove, t.remove);
    walk = std::min(walk, t.walk);
  }
};

volatile uintptr_t g_sink;

struct Workload {
  std::vector<Item> items;
  std::vector<const void *> insert_order, lookup_order, remove_order;
};

Workload MakeWorkload(size_t n, uint32_t seed) {
  Workload w;
  w.items.resize(n);
  std::mt19937 random(seed);
  // Distinct keys spread over a wide range, in random order.
  std::vector<int32_t> keys(n);
  std::iota(keys.begin(), keys.end(), 0);
  for (int32_t &k : keys) k = k * 7 + static_cast<int32_t>(random() % 7);
  for (size_t i = 0; i < n; ++i) w.items[i].key = keys[i];
  for (const Item &item : w.items) w.insert_order.push_back(&item);
  w.lookup_order = w.remove_order = w.insert_order;
  std::shuffle(w.insert_order.begin(), w.insert_order.end(), random);
  std::shuffle(w.lookup_order.begin(), w.lookup_order.end(), random);
  std::shuffle(w.remove_order.begin(), w.remove_order.end(), random);
  return w;
}

// The three contenders behind one interface: Insert, Lookup, Walk (sums the keys), Remove.
class AvlContender {
 public:
  AvlContender() : tree_(QCreateAvlTree(g_compare, 10, nullptr)) {}
  ~AvlContender() { QDestroyAvlTree(tree_); }
  void Insert(const void *e) { QInsertAvlTree(tree_, const_cast<void *>(e)); }
  uintptr_t Lookup(const void *e) { return reinterpret_cast<uintptr_t>(QLookupAvlTree(tree_, e)); }
  uintptr_t Remove(const void *e) { return reinterpret_cast<uintptr_t>(QRemoveAvlTree(tree_, e)); }
  uintptr_t Walk() {
    uintptr_t sum = 0;
    AvlEnum *handle = nullptr;
    void *element = nullptr;
    if (QFindFirstAvlTree(tree_, nullptr, &handle, &element) == 1) {
      do {
        sum += static_cast<Item *>(element)->key;
      } while (QFindNextAvlTree(handle, &element) == 1);
      QFindCloseAvlTree(handle);
    }
    return sum;
  }

 private:
  AvlTree *tree_;
};

// A no-op guard for the bare set; a CRITICAL_SECTION taken around every operation for the other.
struct NoGuard {
  void Enter() {}
  void Leave() {}
};
struct SectionGuard {
  CRITICAL_SECTION section;
  SectionGuard() { InitializeCriticalSection(&section); }
  ~SectionGuard() { DeleteCriticalSection(&section); }
  void Enter() { EnterCriticalSection(&section); }
  void Leave() { LeaveCriticalSection(&section); }
};

template <typename Guard>
class SetContender {
 public:
  void Insert(const void *e) {
    guard_.Enter();
    set_.insert(e);
    guard_.Leave();
  }
  uintptr_t Lookup(const void *e) {
    guard_.Enter();
    auto it = set_.find(e);
    const uintptr_t found = it != set_.end() ? reinterpret_cast<uintptr_t>(*it) : 0;
    guard_.Leave();
    return found;
  }
  uintptr_t Remove(const void *e) {
    guard_.Enter();
    const uintptr_t removed = set_.erase(e);
    guard_.Leave();
    return removed;
  }
  uintptr_t Walk() {
    uintptr_t sum = 0;
    guard_.Enter();
    for (const void *e : set_) sum += static_cast<const Item *>(e)->key;
    guard_.Leave();
    return sum;
  }

 private:
  Guard guard_;
  PeerSet set_{RoutineLess{g_compare}};
};

// One run: each phase timed over the whole workload (look-ups in several passes, the best kept).
template <typename Contender>
Timings RunOnce(const Workload &w, int lookup_passes) {
  const double n = static_cast<double>(w.items.size());
  Timings t;
  Contender c;
  uintptr_t sum = 0;
  double start = NowNs();
  for (const void *e : w.insert_order) c.Insert(e);
  t.insert = (NowNs() - start) / n;
  for (int pass = 0; pass < lookup_passes; ++pass) {
    start = NowNs();
    for (const void *e : w.lookup_order) sum += c.Lookup(e);
    t.lookup = std::min(t.lookup, (NowNs() - start) / n);
  }
  start = NowNs();
  sum += c.Walk();
  t.walk = (NowNs() - start) / n;
  start = NowNs();
  for (const void *e : w.remove_order) sum += c.Remove(e);
  t.remove = (NowNs() - start) / n;
  g_sink = sum;
  return t;
}

void ComparisonsPerLookup(const Workload &w) {
  const size_t n = w.items.size();
  AvlTree *tree = QCreateAvlTree(CountingCompare, 10, nullptr);
  for (const void *e : w.insert_order) QInsertAvlTree(tree, const_cast<void *>(e));
  g_comparisons = 0;
  for (const void *e : w.lookup_order) QLookupAvlTree(tree, e);
  const double avl = static_cast<double>(g_comparisons) / static_cast<double>(n);
  QDestroyAvlTree(tree);

  PeerSet set(RoutineLess{CountingCompare});
  for (const void *e : w.insert_order) set.insert(e);
  g_comparisons = 0;
  for (const void *e : w.lookup_order) g_sink = set.find(e) != set.end();
  const double peer = static_cast<double>(g_comparisons) / static_cast<double>(n);
  const double bound = 1.44 * std::log2(static_cast<double>(n) + 2);
  std::printf("  comparisons/lookup: avl %.2f (bound 1.44*log2(n+2) = %.2f, %s), std::set %.2f, "
              "log2(n) = %.2f\n",
              avl, bound, avl <= bound ? "within" : "ABOVE", peer, std::log2(static_cast<double>(n)));
}

}  // namespace

// Optional arguments: the element counts to run (default 1000 10000 100000 1000000).
int main(int argc, char **argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000, 100000, 1000000};
  // One core and a high priority take scheduler migrations out of the comparison.
  SetThreadAffinityMask(GetCurrentThread(), 1);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  std::printf("AVL tree (lock always taken) vs std::set (same routine through a pointer), ns/op; "
              "ratio = avl / peer (below 1: avl faster)\n");
  for (size_t n : sizes) {
    const Workload w = MakeWorkload(n, 42 + static_cast<uint32_t>(n));
    // Small trees run many times (each run is short and noisier); every run interleaves the three
    // contenders so that drift hits all alike, and the best of each phase is kept.
    const int runs = n >= 1000000 ? 2 : static_cast<int>(std::max<size_t>(5, 1000000 / n));
    Timings avl, bare, guarded;
    for (int run = 0; run < runs; ++run) {
      avl.KeepBest(RunOnce<AvlContender>(w, 2));
      bare.KeepBest(RunOnce<SetContender<NoGuard>>(w, 2));
      guarded.KeepBest(RunOnce<SetContender<SectionGuard>>(w, 2));
    }
    std::printf("n = %zu (best of %d runs)\n", n, runs);
    std::printf("  %-8s %10s %10s %12s %12s %12s\n", "op", "avl", "std::set", "set+lock", "avl/set",
                "avl/set+lock");
    auto row = [](const char *name, double a, double s, double g) {
      std::printf("  %-8s %10.1f %10.1f %12.1f %12.2f %12.2f\n", name, a, s, g, a / s, a / g);
    };
    row("insert", avl.insert, bare.insert, guarded.insert);
    row("lookup", avl.lookup, bare.lookup, guarded.lookup);
    row("remove", avl.remove, bare.remove, guarded.remove);
    row("walk", avl.walk, bare.walk, guarded.walk);
    ComparisonsPerLookup(w);
  }
  return 0;
}
