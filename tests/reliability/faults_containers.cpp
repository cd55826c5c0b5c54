// The containers: the list helpers (which allocate nothing), the AVL tree through its exports only,
// the dictionary and the sorted set.
#include <vector>

#include "fault_harness.h"
#include "qel_avltree.h"
#include "qel_dictionary.h"
#include "qel_list.h"
#include "qel_memory.h"
#include "qel_sortedset.h"

namespace {

using faults::FaultRun;

// Keys are small integers carried in the pointers themselves.
void *P(intptr_t n) { return reinterpret_cast<void *>(n); }
// Undoes P, so the integer in a pointer can be compared, stored in a vector or used in arithmetic.
intptr_t N(const void *p) { return reinterpret_cast<intptr_t>(p); }

// Compares instead of subtracting, since a - b could overflow for keys far apart; the answer is
// exactly -1, 0 or 1.
int32_t Order(intptr_t a, intptr_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// ---- list and binary tree helpers

void ListHelpers(FaultRun &run) {
  // The list holds a, then a and b; removing a and then the head empties it again. The three
  // predicates in the return each have to answer exactly 1, which makes the sum 3.
  ListEntry head, a, b;
  BinaryTreeNode root, child;
  const int done = run.Act([&] {
    QInitializeDoubleLinkedList(&head);
    QInsertHeadList(&head, &a);
    QInsertTailList(&head, &b);
    QRemoveEntryList(&a);
    QRemoveHeadList(&head);
    QInitializeBinaryTree(&root);
    QInitializeBinaryTree(&child);
    QInsertBinaryTree(&root, &child, 0);
    return QIsListEmpty(&head) + QIsRootBinaryTree(&root) + QIsLeafBinaryTree(&child);
  });
  // Passing false for failed means there is no acceptable failure here: any other sum is reported
  // as a wrong result. With no allocation in the call, the row ends after the k = 1 run, which
  // injects nothing.
  run.ExpectOutcome(done == 3, false, std::to_string(done));
}

// ---- AVL tree

int32_t QEL_CALLBACK CompareElements(AvlTree *, const void *key, const void *element) {
  return Order(N(key), N(element));
}

// The destruction's answer is checked too. unique_ptr skips the deleter for a null pointer, so a
// tree that was never made adds no second error here.
struct TreeDeleter {
  void operator()(AvlTree *tree) const { EXPECT_EQ(QDestroyAvlTree(tree), 1); }
};
using TreePtr = std::unique_ptr<AvlTree, TreeDeleter>;

// Runs before Act, so these allocations are neither counted nor made to fail. Elements must be
// nonzero: the insertion answers with the stored element, and P(0) would look like its NULL
// failure.
TreePtr MakeTree(std::initializer_list<intptr_t> elements) {
  TreePtr tree(QCreateAvlTree(&CompareElements, 4, nullptr));
  EXPECT_NE(tree, nullptr);
  for (intptr_t e : elements) EXPECT_EQ(QInsertAvlTree(tree.get(), P(e)), P(e));
  return tree;
}

// The elements in enumeration order.
std::vector<intptr_t> Elements(AvlTree *tree) {
  // Called after Act, when injection has stopped, so the enumeration's own allocations succeed
  // normally. The loop ends at the first answer other than 1; the handle is still open then and
  // has to be closed, or the run's block count would not balance.
  std::vector<intptr_t> elements;
  AvlEnum *handle = nullptr;
  void *element = nullptr;
  for (int more = QFindFirstAvlTree(tree, nullptr, &handle, &element); more == 1;
       more = QFindNextAvlTree(handle, &element)) {
    elements.push_back(N(element));
  }
  if (handle != nullptr) QFindCloseAvlTree(handle);
  return elements;
}

void CreateTree(FaultRun &run) {
  // The tree is destroyed by hand at the end, with element 5 still in it, so releasing a tree that
  // is not empty is covered as well.
  AvlTree *tree = run.Act([] { return QCreateAvlTree(&CompareElements, 4, nullptr); });
  run.ExpectPointer(tree);
  if (tree == nullptr) return;
  EXPECT_EQ(QInsertAvlTree(tree, P(5)), P(5));
  EXPECT_EQ(QLookupAvlTree(tree, P(5)), P(5));
  EXPECT_EQ(QDestroyAvlTree(tree), 1);
}

void InsertIntoTree(FaultRun &run) {
  TreePtr tree = MakeTree({1, 2, 3});
  // The answer has three cases: P(4) is success, NULL is the injected failure, and another pointer
  // is a wrong result.
  void *stored = run.Act([&] { return QInsertAvlTree(tree.get(), P(4)); });
  run.ExpectOutcome(stored == P(4), stored == nullptr, FaultRun::Hex(stored));
  EXPECT_EQ(Elements(tree.get()),
            (run.succeeded() ? std::vector<intptr_t>{1, 2, 3, 4} : std::vector<intptr_t>{1, 2, 3}));
  // One more insertion shows that the tree still works after either outcome. It runs after the
  // contents were compared, so 9 is not in the expected lists.
  EXPECT_EQ(QInsertAvlTree(tree.get(), P(9)), P(9));
}

// A failed enumeration leaves nothing open, and a later one reports everything.
void EnumerateTree(FaultRun &run) {
  // Inserted out of order on purpose: getting 1 first and 2 next shows that the enumeration
  // follows the comparison routine and not the order of insertion.
  TreePtr tree = MakeTree({3, 1, 2});
  // P(-1) is neither NULL nor an element of the tree, so a failed call that stores anything in the
  // handle, even NULL, is noticed below.
  AvlEnum *handle = reinterpret_cast<AvlEnum *>(P(-1));
  void *element = P(-1);
  const int found = run.Act([&] { return QFindFirstAvlTree(tree.get(), nullptr, &handle, &element); });
  // Finding something other than 1 is neither success nor failure, so it counts as a wrong result.
  run.ExpectOutcome(found == 1 && element == P(1), found == 0, std::to_string(found));
  if (found == 1) {
    EXPECT_EQ(QFindNextAvlTree(handle, &element), 1);
    EXPECT_EQ(element, P(2));
    EXPECT_EQ(QFindCloseAvlTree(handle), 1);
  } else {
    EXPECT_EQ(handle, P(-1));
  }
  EXPECT_EQ(Elements(tree.get()), (std::vector<intptr_t>{1, 2, 3}));
}

void TreeAllocatesNothing(FaultRun &run) {
  TreePtr tree = MakeTree({1, 2, 3, 4});
  AvlEnum *handle = nullptr;
  void *element = nullptr;
  // The enumeration is opened before Act because opening one allocates; only stepping and closing
  // it belong to the calls that must not.
  ASSERT_EQ(QFindFirstAvlTree(tree.get(), nullptr, &handle, &element), 1);
  const intptr_t result = run.Act([&] {
    AvlTreeStats stats{};
    QGetInfoAvlTree(tree.get(), QEL_AVL_INFO_STATS, &stats, sizeof stats);
    QFindNextAvlTree(handle, &element);
    QFindCloseAvlTree(handle);
    QRemoveAvlTree(tree.get(), P(2));
    QInsertAvlTree(tree.get(), P(5));  // takes the node the removal left in the pool
    return N(QLookupAvlTree(tree.get(), P(3))) + QIsEmptyAvlTree(tree.get()) +
           QDestroyAvlTree(tree.release());
  });
  run.ExpectOutcome(result == 4, false, std::to_string(result));
}

// ---- dictionary

int32_t QEL_CALLBACK CompareKeys(const void *first, const void *second, void *) {
  return Order(N(first), N(second));
}

// Nonzero means the entry is left out. Testing != 0 also handles negative odd keys, whose
// remainder is -1.
int32_t QEL_CALLBACK SkipOdd(const void *key, void *) { return N(key) % 2 != 0 ? 1 : 0; }

struct DictionaryDeleter {
  void operator()(Dictionary *d) const { EXPECT_EQ(QDestroyDictionary(d), StatusSuccess); }
};
using DictionaryPtr = std::unique_ptr<Dictionary, DictionaryDeleter>;

// Each value is ten times its key, the rule Keys checks. Whatever a path inserts before calling
// Keys must follow it, as P(4) with P(40) does.
DictionaryPtr MakeDictionary(std::initializer_list<intptr_t> keys) {
  Dictionary *d = nullptr;
  EXPECT_EQ(QCreateDictionary(&CompareKeys, nullptr, &d), StatusSuccess);
  for (intptr_t k : keys) {
    void *old = nullptr;
    EXPECT_EQ(QInsertDictionary(d, P(k), P(k * 10), &old), StatusSuccess);
  }
  return DictionaryPtr(d);
}

// Every key in order, each value checked to be ten times its key.
std::vector<intptr_t> Keys(Dictionary *d) {
  // Any status other than success ends the loop, so an enumeration that breaks off early shows up
  // as a shorter list in the caller's comparison.
  std::vector<intptr_t> keys;
  DictionaryFind *find = nullptr;
  void *key = nullptr, *value = nullptr;
  for (QelStatus s = QFindFirstDictionary(d, nullptr, &find, &key, &value); s == StatusSuccess;
       s = QFindNextDictionary(find, &key, &value)) {
    EXPECT_EQ(N(value), N(key) * 10);
    keys.push_back(N(key));
  }
  if (find != nullptr) {
    EXPECT_EQ(QFindCloseDictionary(find), StatusSuccess);
  }
  return keys;
}

// The creation's tree failing answers StatusFailure, the record failing StatusNoMemory; either way
// the caller's variable is untouched.
void CreateDictionary(FaultRun &run) {
  Dictionary *d = reinterpret_cast<Dictionary *>(P(-1));
  const QelStatus status = run.Act([&] { return QCreateDictionary(&CompareKeys, nullptr, &d); });
  // Both failure values are accepted whichever allocation failed; the row does not tie a value to
  // a particular k.
  run.ExpectStatus(status, StatusSuccess, {StatusNoMemory, StatusFailure});
  if (status != StatusSuccess) {
    EXPECT_EQ(d, P(-1));
    return;
  }
  // Ownership passes to the deleter here, after the failure branch, where d still holds P(-1) and
  // must not be destroyed.
  DictionaryPtr owned(d);
  void *old = nullptr;
  EXPECT_EQ(QInsertDictionary(d, P(1), P(10), &old), StatusSuccess);
  EXPECT_EQ(Keys(d), std::vector<intptr_t>{1});
}

void InsertNewKey(FaultRun &run) {
  DictionaryPtr d = MakeDictionary({1, 2, 3});
  void *old = P(-1);
  const QelStatus status = run.Act([&] { return QInsertDictionary(d.get(), P(4), P(40), &old); });
  run.ExpectStatus(status, StatusSuccess, {StatusNoMemory});
  // Holds for both outcomes: a new key has no earlier value to hand back, so the variable keeps
  // its marker even when the insertion succeeds.
  EXPECT_EQ(old, P(-1));
  EXPECT_EQ(Keys(d.get()),
            (run.succeeded() ? std::vector<intptr_t>{1, 2, 3, 4} : std::vector<intptr_t>{1, 2, 3}));
  EXPECT_EQ(QInsertDictionary(d.get(), P(5), P(50), &old), StatusSuccess);
}

// A failed enumeration writes none of the caller's variables and leaves nothing open; with entries
// present, running out of memory is not "no more entries".
template <bool with_filter>
void FindFirstInDictionary(FaultRun &run) {
  // Keys 1 to 4 let both variants take two steps: without the filter the enumeration gives 1 then
  // 2, with it 2 then 4.
  DictionaryPtr d = MakeDictionary({3, 1, 2, 4});
  const DictionaryFilter filter = {0, &SkipOdd, nullptr};
  DictionaryFind *find = reinterpret_cast<DictionaryFind *>(P(-1));
  void *key = P(-1), *value = P(-1);
  const QelStatus status = run.Act([&] {
    return QFindFirstDictionary(d.get(), with_filter ? &filter : nullptr, &find, &key, &value);
  });
  run.ExpectStatus(status, StatusSuccess, {StatusNoMemory});
  if (status == StatusSuccess) {
    EXPECT_EQ(N(key), with_filter ? 2 : 1);
    EXPECT_EQ(QFindNextDictionary(find, &key, &value), StatusSuccess);
    EXPECT_EQ(N(key), with_filter ? 4 : 2);
    EXPECT_EQ(QFindCloseDictionary(find), StatusSuccess);
  } else {
    EXPECT_EQ(find, P(-1));
    EXPECT_EQ(key, P(-1));
    EXPECT_EQ(value, P(-1));
  }
  EXPECT_EQ(Keys(d.get()), (std::vector<intptr_t>{1, 2, 3, 4}));
}

void DictionaryAllocatesNothing(FaultRun &run) {
  DictionaryPtr d = MakeDictionary({1, 2, 3});
  DictionaryFind *find = nullptr;
  void *key = nullptr, *value = nullptr;
  // Opened outside Act because this call allocates. It stands on key 1, which is removed below
  // before the next step, so going on after losing the current entry is covered too.
  ASSERT_EQ(QFindFirstDictionary(d.get(), nullptr, &find, &key, &value), StatusSuccess);
  const QelStatus status = run.Act([&] {
    void *out = nullptr;
    QelStatus s = QInsertDictionary(d.get(), P(2), P(20), &out);  // present: replaced in place
    s |= QFindDictionary(d.get(), P(3), &out);
    s |= QRemoveDictionary(d.get(), P(1), &out);
    s |= QFindNextDictionary(find, &key, &value);
    s |= QFindCloseDictionary(find);
    s |= QIsEmptyDictionary(d.get());
    return s | QDestroyDictionary(d.release());
  });
  // The statuses are OR-ed together, so the result equals StatusAlreadyPresent only if no call
  // adds a bit outside that value. The replaced key 2 is why plain success is not expected.
  run.ExpectOutcome(status == StatusAlreadyPresent, false, FaultRun::Hex(status));
}

// ---- sorted set: its elements are Qmalloc'd by the duplicate routine, so their allocation can
// fail too (the set answers StatusNoMemory for a NULL duplicate).

int32_t QEL_CALLBACK CompareInts(const void *key, const void *element) {
  // Unlike the tree and the dictionary, the set works on pointers to integers, so both arguments
  // are dereferenced.
  return Order(*static_cast<const int32_t *>(key), *static_cast<const int32_t *>(element));
}

// Returns NULL without writing when Qmalloc fails, which passes the injected failure on to the
// set.
void *QEL_CALLBACK DuplicateInt(const void *key) {
  auto *element = static_cast<int32_t *>(Qmalloc(sizeof(int32_t), 0));
  if (element != nullptr) *element = *static_cast<const int32_t *>(key);
  return element;
}

// Must stay paired with the Qmalloc in DuplicateInt; otherwise the block balance of each run
// breaks.
void QEL_CALLBACK ReleaseInt(void *element) { Qfree(element); }

void QEL_CALLBACK CopyInt(void *destination, const void *source) {
  *static_cast<int32_t *>(destination) = *static_cast<const int32_t *>(source);
}

// Has to run before the first insertion, since the set gets its comparison, duplication, release
// and copy routines only here.
void Configure(SortedSet *set) {
  EXPECT_EQ(QSETSetConfig(set, SET_CONFIG_COMPARE, reinterpret_cast<void *>(&CompareInts)), StatusSuccess);
  EXPECT_EQ(QSETSetConfig(set, SET_CONFIG_DUPLICATE, reinterpret_cast<void *>(&DuplicateInt)), StatusSuccess);
  EXPECT_EQ(QSETSetConfig(set, SET_CONFIG_RELEASE, reinterpret_cast<void *>(&ReleaseInt)), StatusSuccess);
  EXPECT_EQ(QSETSetConfig(set, SET_CONFIG_COPY, reinterpret_cast<void *>(&CopyInt)), StatusSuccess);
}

struct SetDeleter {
  void operator()(SortedSet *set) const { EXPECT_EQ(QSETFree(set), StatusSuccess); }
};
using SetPtr = std::unique_ptr<SortedSet, SetDeleter>;

// Holds 0 to count - 1. The address of the loop variable is passed each time, so this relies on
// the set storing DuplicateInt's copy and not the caller's pointer.
SetPtr MakeSet(int32_t count) {
  SetPtr set(QSETInitialize());
  EXPECT_NE(set, nullptr);
  Configure(set.get());
  for (int32_t k = 0; k < count; ++k) EXPECT_EQ(QSETInsert(set.get(), &k, 0), StatusSuccess);
  return set;
}

// The enumeration is addressed through the set itself, with no handle, so it is closed
// unconditionally, even when the first find copies nothing, as after a failed insertion into an
// empty set.
std::vector<int32_t> Members(SortedSet *set) {
  std::vector<int32_t> members;
  int32_t buffer = -1;
  for (QelStatus s = QSETFindFirst(set, &buffer); s == SetStatusElementCopied;
       s = QSETFindNext(set, &buffer)) {
    members.push_back(buffer);
  }
  QSETFindClose(set);
  return members;
}

// The expected members of MakeSet(count), in ascending order; empty for 0.
std::vector<int32_t> Range(int32_t count) {
  std::vector<int32_t> range(count);
  for (int32_t i = 0; i < count; ++i) range[i] = i;
  return range;
}

void InitializeSet(FaultRun &run) {
  SortedSet *set = run.Act([] { return QSETInitialize(); });
  run.ExpectPointer(set);
  if (set == nullptr) return;
  SetPtr owned(set);
  Configure(set);
  const int32_t key = 7;
  EXPECT_EQ(QSETInsert(set, &key, 0), StatusSuccess);
  EXPECT_EQ(QSETLookup(set, &key), StatusSuccess);
}

// Insertion into a set holding `count` elements (0: the first array; 100: a full array grows), by
// the locked or the unlocked form. A failure leaves the members as they were; the array grows before
// the search (also for a key found present), so a failed duplicate may leave it grown, the set's
// own until it is freed.
template <int32_t count, bool locked>
void InsertIntoSet(FaultRun &run) {
  SetPtr set = MakeSet(count);
  // Absent and larger than the existing members: 5 for an empty set, 105 for one holding 0 to 99.
  // Appending it to the expected list therefore keeps that list sorted.
  const int32_t key = count + 5;
  run.FailureMayKeepOwnedBlocks();
  const QelStatus status = run.Act([&] {
    return locked ? QSETInsert(set.get(), &key, 0) : QSETInsertUnsafe(set.get(), &key, 0);
  });
  run.ExpectStatus(status, StatusSuccess, {StatusNoMemory});
  std::vector<int32_t> expected = Range(count);
  if (run.succeeded()) expected.push_back(key);
  EXPECT_EQ(Members(set.get()), expected);
  // The count is read apart from the enumeration, so a failed insertion that raised the count
  // without adding a member is caught.
  uint32_t members = 0, size = sizeof members;
  EXPECT_EQ(QSETGetConfig(set.get(), SET_CONFIG_COUNT, &members, &size), StatusSuccess);
  EXPECT_EQ(members, expected.size());
  // Smaller than the other members, so it belongs at the front, and it shows that the set accepts
  // insertions after a failure.
  const int32_t another = -1;
  EXPECT_EQ(QSETInsert(set.get(), &another, 0), StatusSuccess);
}

void SetAllocatesNothing(FaultRun &run) {
  SetPtr set = MakeSet(10);
  // Calls whose right answer is not success are turned into 0 when they give it and 1 when they do
  // not, so they can be OR-ed with the others. Removing 3 leaves nine members, enough for both
  // finds to copy one. The set is released into QSETFree so that its deleter does not free it
  // again.
  const QelStatus status = run.Act([&] {
    const int32_t present = 3, absent = 50;
    int32_t buffer = 0;
    QelStatus s = QSETInsert(set.get(), &present, 1);  // replaced in place by the copy routine
    s |= QSETLookup(set.get(), &present);
    s |= QSETLookupUnsafe(set.get(), &absent) == StatusNotFound ? 0 : 1;
    s |= QSETRemove(set.get(), &present);
    s |= QSETRemoveUnsafe(set.get(), &absent) == StatusNotFound ? 0 : 1;
    s |= QSETFindFirst(set.get(), &buffer) == SetStatusElementCopied ? 0 : 1;
    s |= QSETFindNext(set.get(), &buffer) == SetStatusElementCopied ? 0 : 1;
    s |= QSETFindClose(set.get());
    return s | QSETFree(set.release());
  });
  run.ExpectOutcome(status == StatusSuccess, false, FaultRun::Hex(status));
}

// The template arguments pick the variants: the filter for the dictionary, and the starting size
// and locked or unlocked form for the set. Each row is a test of its own, with k starting again
// from 0.
const faults::Row kContainerRows[] = {
    {"list_helpers", &ListHelpers},
    {"QCreateAvlTree", &CreateTree},
    {"QInsertAvlTree", &InsertIntoTree},
    {"QFindFirstAvlTree", &EnumerateTree},
    {"avl_exports_that_allocate_nothing", &TreeAllocatesNothing},
    {"QCreateDictionary", &CreateDictionary},
    {"QInsertDictionary_new_key", &InsertNewKey},
    {"QFindFirstDictionary", &FindFirstInDictionary<false>},
    {"QFindFirstDictionary_filtered", &FindFirstInDictionary<true>},
    {"dictionary_exports_that_allocate_nothing", &DictionaryAllocatesNothing},
    {"QSETInitialize", &InitializeSet},
    {"QSETInsert_first", &InsertIntoSet<0, true>},
    {"QSETInsert_growing", &InsertIntoSet<100, true>},
    {"QSETInsertUnsafe_first", &InsertIntoSet<0, false>},
    {"QSETInsertUnsafe_growing", &InsertIntoSet<100, false>},
    {"QSETInsert_into_room", &InsertIntoSet<10, true>},
    {"set_exports_that_allocate_nothing", &SetAllocatesNothing},
};
// Only supplies the parameters; the test body that runs them is the TEST_P in fault_harness.cpp.
QEL_FAULT_ROWS(Containers, kContainerRows);

}  // namespace
