// AVL tree against its peers in the same run: std::set (bare, and behind a CRITICAL_SECTION) and
// boost::intrusive::avl_set behind the same kind of CRITICAL_SECTION (the node lives in the element:
// no allocation per insert). All order the same records with the same comparison routine, called
// through a function pointer; the tree always takes its own lock.
//
// Phases at each size: insert into an empty container (the tree's free limit at 10, the
// dictionary's), look-up, a full in-order walk (for the tree one QFindNextAvlTree per element, for
// the peers one iteration under one lock hold), an insert/remove churn (batches removed and put back;
// the tree with a free limit of 1000 so that its pool serves the churn, and again at 10) and removal
// of everything. Prints ns per operation and the ratios, the comparisons per look-up against the AVL
// height bound, the costs the tree cannot avoid (a lock pair, a heap allocation pair), and at the
// end the rows of the targets the tree is held to.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <boost/intrusive/avl_set.hpp>

#include "../common/bench_clock.h"
#include "../common/bench_output.h"
#include "frame/memory_probe.h"
#include "qel_avltree.h"
#include "qel_locks.h"
#include "qel_memory.h"

namespace {

namespace bi = boost::intrusive;
using qelbench::NowNs;

// One record type for every contender: the intrusive set's hook sits in it (the other contenders
// leave it unused), so each looks at records of the same size.
struct Item {
  int32_t key;
  bi::avl_set_member_hook<> hook;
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

// Read through a volatile so that no contender gets an inlined comparison.
AvlCompareRoutine volatile g_compare = CompareItems;

struct RoutineLess {
  AvlCompareRoutine compare;
  bool operator()(const void *a, const void *b) const { return compare(nullptr, a, b) == -1; }
};
using PeerSet = std::set<const void *, RoutineLess>;

struct ItemLess {
  AvlCompareRoutine compare;
  bool operator()(const Item &a, const Item &b) const { return compare(nullptr, &a, &b) == -1; }
};
using IntrusiveSet = bi::avl_set<Item, bi::member_hook<Item, bi::avl_set_member_hook<>, &Item::hook>,
                                 bi::compare<ItemLess>>;

constexpr uint32_t kDefaultFreeLimit = 10;
constexpr uint32_t kChurnFreeLimit = 1000;

struct Timings {
  // ns per operation (walk: per element)
  double insert = 1e300, lookup = 1e300, remove = 1e300, walk = 1e300;
  double churn_insert = 1e300, churn_remove = 1e300;
  void KeepBest(const Timings &t) {
    insert = std::min(insert, t.insert);
    lookup = std::min(lookup, t.lookup);
    remove = std::min(remove, t.remove);
    walk = std::min(walk, t.walk);
    churn_insert = std::min(churn_insert, t.churn_insert);
    churn_remove = std::min(churn_remove, t.churn_remove);
  }
};

volatile uintptr_t g_sink;

struct Workload {
  std::vector<Item> items;
  std::mt19937 random;
  std::vector<Item *> insert_order, lookup_order, remove_order;
  size_t churn_batch = 0;
  std::vector<Item *> churn_order;  // batches of churn_batch, each removed and then put back
};

// Fresh orders for every run, drawn from the workload's own generator (so a run can be replayed):
// an order replayed run after run is learnt by the branch predictor (a small tree's whole sequence
// of search directions), which would flatter the searches that branch on the comparison.
void Reshuffle(Workload *w) {
  std::mt19937 &random = w->random;
  const size_t n = w->items.size();
  std::shuffle(w->insert_order.begin(), w->insert_order.end(), random);
  std::shuffle(w->lookup_order.begin(), w->lookup_order.end(), random);
  std::shuffle(w->remove_order.begin(), w->remove_order.end(), random);
  // The churn takes a quarter of a small tree at a time and at most the churn pool's size, each
  // batch a slice of one shuffle of all elements (so it never holds an element twice), 1e5 to 1e6
  // operations in all.
  w->churn_batch = std::min<size_t>(kChurnFreeLimit, std::max<size_t>(1, n / 4));
  const size_t total = std::clamp<size_t>(n, 100000, 1000000);
  std::vector<Item *> pick = w->insert_order;
  w->churn_order.clear();
  size_t next = n;
  while (w->churn_order.size() + w->churn_batch <= total) {
    if (next + w->churn_batch > n) {
      std::shuffle(pick.begin(), pick.end(), random);
      next = 0;
    }
    w->churn_order.insert(w->churn_order.end(), pick.begin() + static_cast<ptrdiff_t>(next),
                          pick.begin() + static_cast<ptrdiff_t>(next + w->churn_batch));
    next += w->churn_batch;
  }
}

Workload MakeWorkload(size_t n, uint32_t seed) {
  Workload w;
  w.items.resize(n);
  w.random.seed(seed);
  // Distinct keys spread over a wide range, in random order, and laid out in memory in no relation
  // to their order (as records allocated one by one would be): a key-ordered array would hand the
  // intrusive set, whose nodes are the records, a locality no real caller's records have.
  std::vector<int32_t> keys(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i] = static_cast<int32_t>(i) * 7 + static_cast<int32_t>(w.random() % 7);
  }
  std::shuffle(keys.begin(), keys.end(), w.random);
  for (size_t i = 0; i < n; ++i) w.items[i].key = keys[i];
  for (Item &item : w.items) w.insert_order.push_back(&item);
  w.lookup_order = w.remove_order = w.insert_order;
  Reshuffle(&w);
  return w;
}

// The contenders behind one interface: Insert, Lookup, Walk (sums the keys), Remove.
class AvlContender {
 public:
  explicit AvlContender(uint32_t free_limit = kDefaultFreeLimit)
      : tree_(QCreateAvlTree(g_compare, free_limit, nullptr)) {}
  ~AvlContender() { QDestroyAvlTree(tree_); }
  void Insert(Item *e) { QInsertAvlTree(tree_, e); }
  uintptr_t Lookup(const Item *e) { return reinterpret_cast<uintptr_t>(QLookupAvlTree(tree_, e)); }
  uintptr_t Remove(const Item *e) { return reinterpret_cast<uintptr_t>(QRemoveAvlTree(tree_, e)); }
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

// The tree's churn with the larger pool.
class AvlChurnContender : public AvlContender {
 public:
  AvlChurnContender() : AvlContender(kChurnFreeLimit) {}
};

// A no-op guard for the bare set; a CRITICAL_SECTION taken around every operation for the others.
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
  void Insert(Item *e) {
    guard_.Enter();
    set_.insert(e);
    guard_.Leave();
  }
  uintptr_t Lookup(const Item *e) {
    guard_.Enter();
    auto it = set_.find(e);
    const uintptr_t found = it != set_.end() ? reinterpret_cast<uintptr_t>(*it) : 0;
    guard_.Leave();
    return found;
  }
  uintptr_t Remove(const Item *e) {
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

class IntrusiveContender {
 public:
  ~IntrusiveContender() {
    guard_.Enter();
    set_.clear();
    guard_.Leave();
  }
  void Insert(Item *e) {
    guard_.Enter();
    set_.insert(*e);
    guard_.Leave();
  }
  uintptr_t Lookup(const Item *e) {
    guard_.Enter();
    auto it = set_.find(*e);
    const uintptr_t found = it != set_.end() ? reinterpret_cast<uintptr_t>(&*it) : 0;
    guard_.Leave();
    return found;
  }
  uintptr_t Remove(const Item *e) {
    guard_.Enter();
    const uintptr_t removed = set_.erase(*e);
    guard_.Leave();
    return removed;
  }
  uintptr_t Walk() {
    uintptr_t sum = 0;
    guard_.Enter();
    for (const Item &e : set_) sum += e.key;
    guard_.Leave();
    return sum;
  }

 private:
  SectionGuard guard_;
  IntrusiveSet set_{ItemLess{g_compare}};
};

// One run: each phase timed over the whole workload.
template <typename Contender>
Timings RunOnce(const Workload &w) {
  const double n = static_cast<double>(w.items.size());
  Timings t;
  Contender c;
  uintptr_t sum = 0;
  double start = NowNs();
  for (Item *e : w.insert_order) c.Insert(e);
  t.insert = (NowNs() - start) / n;
  start = NowNs();
  for (const Item *e : w.lookup_order) sum += c.Lookup(e);
  t.lookup = (NowNs() - start) / n;
  start = NowNs();
  sum += c.Walk();
  t.walk = (NowNs() - start) / n;
  start = NowNs();
  for (const Item *e : w.remove_order) sum += c.Remove(e);
  t.remove = (NowNs() - start) / n;
  g_sink = sum;
  return t;
}

// The churn on a full container: each batch is removed and then inserted again.
template <typename Contender>
Timings RunChurn(const Workload &w) {
  Timings t;
  Contender c;
  for (Item *e : w.insert_order) c.Insert(e);
  uintptr_t sum = 0;
  double inserting = 0, removing = 0;
  for (size_t at = 0; at < w.churn_order.size(); at += w.churn_batch) {
    const auto first = w.churn_order.begin() + static_cast<ptrdiff_t>(at);
    const auto last = first + static_cast<ptrdiff_t>(w.churn_batch);
    double start = NowNs();
    for (auto it = first; it != last; ++it) sum += c.Remove(*it);
    removing += NowNs() - start;
    start = NowNs();
    for (auto it = first; it != last; ++it) c.Insert(*it);
    inserting += NowNs() - start;
  }
  const double ops = static_cast<double>(w.churn_order.size());
  t.churn_insert = inserting / ops;
  t.churn_remove = removing / ops;
  for (const Item *e : w.remove_order) sum += c.Remove(e);
  g_sink = sum;
  return t;
}

void ComparisonsPerLookup(const Workload &w) {
  const size_t n = w.items.size();
  AvlTree *tree = QCreateAvlTree(CountingCompare, kDefaultFreeLimit, nullptr);
  for (Item *e : w.insert_order) QInsertAvlTree(tree, e);
  g_comparisons = 0;
  for (const Item *e : w.lookup_order) QLookupAvlTree(tree, e);
  const double avl = static_cast<double>(g_comparisons) / static_cast<double>(n);
  QDestroyAvlTree(tree);

  IntrusiveSet set(ItemLess{CountingCompare});
  for (Item *e : w.insert_order) set.insert(*e);
  g_comparisons = 0;
  for (const Item *e : w.lookup_order) g_sink = set.find(*e) != set.end();
  const double peer = static_cast<double>(g_comparisons) / static_cast<double>(n);
  set.clear();
  const double bound = 1.44 * std::log2(static_cast<double>(n) + 2);
  std::printf("  comparisons/lookup: avl %.2f (bound 1.44*log2(n+2) = %.2f, %s), intrusive %.2f, "
              "log2(n) = %.2f\n",
              avl, bound, avl <= bound ? "within" : "ABOVE", peer, std::log2(static_cast<double>(n)));
}

volatile int g_probe_sink = 0;

// What every tree operation pays and the intrusive set does not, or pays too: a lock pair through
// the library's exports, and a node's heap allocation and release (Qcalloc + Qfree, 28 bytes); and
// the probes of what a caller hands over: every export probes its tree (or handle) record, and an
// enumeration step its element variable as well.
void FixedCosts() {
  constexpr int kRounds = 200000;
  QelLockHandle lock = nullptr;
  QInitializeCriticalSection(&lock);
  double best_lock = 1e300, best_alloc = 1e300, best_free = 1e300;
  double best_record = 1e300, best_output = 1e300;
  std::vector<void *> blocks(1000);
  AvlTree *tree = QCreateAvlTree(CompareItems, 0, nullptr);
  void *variable = nullptr;
  for (int attempt = 0; attempt < 5; ++attempt) {
    double start = NowNs();
    for (int i = 0; i < kRounds; ++i) {
      QEnterCriticalSection(lock);
      QLeaveCriticalSection(lock);
    }
    best_lock = std::min(best_lock, (NowNs() - start) / kRounds);
    start = NowNs();
    for (int i = 0; i < kRounds; ++i) g_probe_sink = g_probe_sink + qel::IsReadableRecord(tree);
    best_record = std::min(best_record, (NowNs() - start) / kRounds);
    start = NowNs();
    for (int i = 0; i < kRounds; ++i) g_probe_sink = g_probe_sink + qel::IsWritableOutput(&variable);
    best_output = std::min(best_output, (NowNs() - start) / kRounds);
    double allocating = 0, freeing = 0;
    for (int i = 0; i < kRounds; i += 1000) {
      start = NowNs();
      for (void *&b : blocks) b = Qcalloc(1, sizeof(AvlNode), 0);
      const double middle = NowNs();
      for (void *b : blocks) Qfree(b);
      allocating += middle - start;
      freeing += NowNs() - middle;
    }
    best_alloc = std::min(best_alloc, allocating / kRounds);
    best_free = std::min(best_free, freeing / kRounds);
  }
  QDeleteCriticalSection(&lock);
  QDestroyAvlTree(tree);
  std::printf("fixed costs: lock enter+leave %.1f ns; a node's Qcalloc %.1f ns, its Qfree %.1f ns; "
              "probes: a tree record %.1f ns, an output variable %.1f ns\n",
              best_lock, best_alloc, best_free, best_record, best_output);
}

struct SizeResult {
  Timings avl, churn_avl, bare, guarded, intrusive;
};

}  // namespace

// Optional arguments: the element counts to run (default 1000 10000 100000 1000000), and the CSV
// options of bench_output.h.
int main(int argc, char **argv) {
  qelbench::CsvOutput csv;
  if (!csv.Parse(&argc, argv)) return 2;
  std::vector<size_t> sizes;
  if (!qelbench::ParseCounts(argc, argv, &sizes)) return 2;
  if (sizes.empty()) sizes = {1000, 10000, 100000, 1000000};
  // One core and a high priority take scheduler migrations out of the comparison. The last core the
  // process may use: under `taskset -c N` that is the one chosen.
  DWORD_PTR process_mask = 0, system_mask = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
  DWORD_PTR core = 1;
  while (process_mask > 1) {
    process_mask >>= 1;
    core <<= 1;
  }
  SetThreadAffinityMask(GetCurrentThread(), core);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  std::printf("AVL tree (lock always taken) vs std::set and boost::intrusive::avl_set (same routine "
              "through a pointer), ns/op;\nratio = avl / peer (below 1: avl faster); set+lock and "
              "intrusive hold a CRITICAL_SECTION per operation (per walk)\n");
  FixedCosts();
  std::map<size_t, SizeResult> results;
  for (size_t n : sizes) {
    Workload w = MakeWorkload(n, 42 + static_cast<uint32_t>(n));
    // Small trees run many times (each run is short and noisier); every run interleaves the
    // contenders so that drift hits all alike, and the best of each phase is kept.
    const int runs = n >= 1000000 ? 3 : static_cast<int>(std::max<size_t>(5, 1000000 / n));
    const int churn_runs = n >= 1000000 ? 3 : 5;
    SizeResult &r = results[n];
    for (int run = 0; run < runs; ++run) {
      if (run != 0) Reshuffle(&w);
      r.avl.KeepBest(RunOnce<AvlContender>(w));
      r.bare.KeepBest(RunOnce<SetContender<NoGuard>>(w));
      r.guarded.KeepBest(RunOnce<SetContender<SectionGuard>>(w));
      r.intrusive.KeepBest(RunOnce<IntrusiveContender>(w));
      if (run < churn_runs) {
        r.avl.KeepBest(RunChurn<AvlContender>(w));
        r.churn_avl.KeepBest(RunChurn<AvlChurnContender>(w));
        r.bare.KeepBest(RunChurn<SetContender<NoGuard>>(w));
        r.guarded.KeepBest(RunChurn<SetContender<SectionGuard>>(w));
        r.intrusive.KeepBest(RunChurn<IntrusiveContender>(w));
      }
    }
    std::printf("n = %zu (best of %d runs, churn %d runs of %zu batches of %zu)\n", n, runs,
                std::min(runs, churn_runs), w.churn_order.size() / w.churn_batch, w.churn_batch);
    std::printf("  %-22s %9s %9s %9s %9s %9s %9s %9s\n", "op", "avl", "std::set", "set+lock",
                "intrusv", "/set", "/set+lock", "/intrusv");
    // A table row, and its figures as CSV lines: the peers' once per operation (the churn rows of
    // both free limits share them), the tree's under the name of its free limit.
    auto row = [&csv, n](const char *name, const char *operation, const char *avl_subject, bool peers,
                         double a, double s, double g, double i) {
      std::printf("  %-22s %9.1f %9.1f %9.1f %9.1f %9.2f %9.2f %9.2f\n", name, a, s, g, i, a / s,
                  a / g, a / i);
      csv.Row("avltree", operation, n, avl_subject, a);
      if (!peers) return;
      csv.Row("avltree", operation, n, "std::set", s);
      csv.Row("avltree", operation, n, "std::set + CRITICAL_SECTION", g);
      csv.Row("avltree", operation, n, "boost avl_set + CRITICAL_SECTION", i);
    };
    const char *const avl = "AVL tree (free limit 10)";
    const char *const avl_pool = "AVL tree (free limit 1000)";
    row("insert", "insert", avl, true, r.avl.insert, r.bare.insert, r.guarded.insert,
        r.intrusive.insert);
    row("lookup", "lookup", avl, true, r.avl.lookup, r.bare.lookup, r.guarded.lookup,
        r.intrusive.lookup);
    row("remove", "remove", avl, true, r.avl.remove, r.bare.remove, r.guarded.remove,
        r.intrusive.remove);
    row("walk (per step)", "walk step", avl, true, r.avl.walk, r.bare.walk, r.guarded.walk,
        r.intrusive.walk);
    row("churn insert, limit 10", "churn insert", avl, true, r.avl.churn_insert,
        r.bare.churn_insert, r.guarded.churn_insert, r.intrusive.churn_insert);
    row("churn remove, limit 10", "churn remove", avl, true, r.avl.churn_remove,
        r.bare.churn_remove, r.guarded.churn_remove, r.intrusive.churn_remove);
    row("churn insert, lim 1000", "churn insert", avl_pool, false, r.churn_avl.churn_insert,
        r.bare.churn_insert, r.guarded.churn_insert, r.intrusive.churn_insert);
    row("churn remove, lim 1000", "churn remove", avl_pool, false, r.churn_avl.churn_remove,
        r.bare.churn_remove, r.guarded.churn_remove, r.intrusive.churn_remove);
    ComparisonsPerLookup(w);
  }

  // The rows the tree is held to, against both locked peers.
  struct Row {
    const char *name;
    size_t n;
    double Timings::*field;
    bool churn_pool;  // the tree's figure from the free-limit-1000 churn
    const char *judged_against;
    double target;
  };
  const Row rows[] = {
      {"enumeration step", 100000, &Timings::walk, false, "set+lock", 1.5},
      {"insert, limit 10", 1000, &Timings::insert, false, "intrusive", 1.2},
      {"insert, limit 10", 100000, &Timings::insert, false, "intrusive", 1.2},
      {"insert, limit 10", 1000000, &Timings::insert, false, "intrusive", 1.2},
      {"churn insert, lim 1000", 1000, &Timings::churn_insert, true, "intrusive", 1.2},
      {"churn insert, lim 1000", 100000, &Timings::churn_insert, true, "intrusive", 1.2},
      {"churn insert, lim 1000", 1000000, &Timings::churn_insert, true, "intrusive", 1.2},
      {"remove", 1000000, &Timings::remove, false, "intrusive", 1.2},
      {"lookup", 1000000, &Timings::lookup, false, "intrusive", 1.1},
  };
  std::printf("targets (ratio = avl / peer)\n");
  std::printf("  %-22s %8s %9s %9s %11s %10s %7s\n", "row", "n", "avl ns", "/set+lock",
              "/intrusive", "target", "met");
  for (const Row &row : rows) {
    auto it = results.find(row.n);
    if (it == results.end()) continue;
    const SizeResult &r = it->second;
    const double avl = (row.churn_pool ? r.churn_avl : r.avl).*row.field;
    const double vs_guarded = avl / (r.guarded.*row.field);
    const double vs_intrusive = avl / (r.intrusive.*row.field);
    const double judged = row.judged_against[0] == 's' ? vs_guarded : vs_intrusive;
    std::printf("  %-22s %8zu %9.1f %9.2f %11.2f %5.2f %-4s %7s\n", row.name, row.n, avl, vs_guarded,
                vs_intrusive, row.target, row.judged_against[0] == 's' ? "set" : "intr",
                judged <= row.target ? "yes" : "NO");
  }
  return 0;
}
