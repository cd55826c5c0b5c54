// AVL tree enumeration: order, start keys, filters, handles that survive removals, concurrent use,
// the statistics query and bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "avl_test_support.h"
#include "containers/avl_internal.h"
#include "qel_avltree.h"

using namespace avltest;

namespace {

struct TreeDeleter {
  void operator()(AvlTree *tree) const { QDestroyAvlTree(tree); }
};
using TreePtr = std::unique_ptr<AvlTree, TreeDeleter>;

TreePtr TreeOf(std::initializer_list<uintptr_t> values, uint32_t free_limit = 10) {
  TreePtr tree(QCreateAvlTree(CompareValues, free_limit, nullptr));
  for (uintptr_t v : values) QInsertAvlTree(tree.get(), Elem(v));
  return tree;
}

size_t OpenHandles(AvlTree *tree) {
  size_t count = 0;
  for (ListEntry *link = tree->enumerations.forward; link != &tree->enumerations;
       link = link->forward) {
    ++count;
  }
  return count;
}

// Filter routines; the argument is a value they compare with where they need one.
int32_t QEL_CALLBACK AcceptEven(AvlTree *, void *element, void *) {
  return Value(element) % 2 == 0 ? 0 : 1;
}
int32_t QEL_CALLBACK EndAtArgument(AvlTree *, void *element, void *argument) {
  return Value(element) == Value(argument) ? -1 : 0;
}
int32_t QEL_CALLBACK SkipAll(AvlTree *, void *, void *) { return 7; }
int32_t QEL_CALLBACK EndAlways(AvlTree *, void *, void *) { return -1; }

AvlFindOptions Options(uint32_t flags, const void *start_key = nullptr,
                       AvlFilterRoutine filter = nullptr, void *argument = nullptr) {
  return AvlFindOptions{24, flags, 1, filter, argument, start_key};
}

// Tests that start keys (inclusive when present, else the next larger element) and filters (0
// report, -1 end, anything else skip) select exactly the expected elements, including the first
// one, and that an enumeration with nothing to report returns 0 and leaves no handle behind.
TEST(AvlEnum, StartKeysAndFiltersSelectElements) {
  struct Case {
    const char *name;
    std::initializer_list<uintptr_t> tree;
    AvlFindOptions options;
    bool null_options;
    std::vector<uintptr_t> expected;
  };
  const Case cases[] = {
      {"no options", {1, 3, 2}, {}, true, {1, 2, 3}},
      {"start key present", {10, 20, 30}, Options(1, Elem(20)), false, {20, 30}},
      {"start key absent, between", {10, 20, 30}, Options(1, Elem(25)), false, {30}},
      {"start key below all", {10, 20, 30}, Options(1, Elem(5)), false, {10, 20, 30}},
      {"start key NULL", {10, 20, 30}, Options(1, nullptr), false, {10, 20, 30}},
      {"start key above all", {10, 20, 30}, Options(1, Elem(31)), false, {}},
      {"start key without filter flag or routine", {1, 2}, Options(1, Elem(2)), false, {2}},
      {"no flags", {1, 2}, Options(0), false, {1, 2}},
      {"unknown flag bits ignored", {1, 2}, Options(0xFFFFFFFC), false, {1, 2}},
      {"filter even", {1, 2, 3, 4, 5, 6}, Options(2, nullptr, AcceptEven), false, {2, 4, 6}},
      {"filter even from 3", {1, 2, 3, 4, 5, 6}, Options(3, Elem(3), AcceptEven), false, {4, 6}},
      {"filter ends at 4", {1, 2, 3, 4, 5, 6}, Options(2, nullptr, EndAtArgument, Elem(4)), false,
       {1, 2, 3}},
      {"filter ends at the first", {1, 2, 3}, Options(2, nullptr, EndAtArgument, Elem(1)), false, {}},
      {"filter skips all", {1, 2, 3}, Options(2, nullptr, SkipAll), false, {}},
      {"filter ends always", {1, 2, 3}, Options(2, nullptr, EndAlways), false, {}},
      {"filter routine set but flag clear", {1, 2, 3}, Options(0, nullptr, EndAlways), false,
       {1, 2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TreePtr tree = TreeOf(c.tree);
    EXPECT_EQ(Enumerate(tree.get(), c.null_options ? nullptr : &c.options), c.expected);
    EXPECT_EQ(OpenHandles(tree.get()), 0u);
  }
}

// Tests that malformed options, NULL variables and an empty tree are refused before anything is
// written or allocated.
TEST(AvlEnum, FindFirstRefusesBadArguments) {
  struct Case {
    const char *name;
    AvlFindOptions options;
  };
  const Case cases[] = {
      {"size 23", {23, 0, 1, nullptr, nullptr, nullptr}},
      {"size 25", {25, 0, 1, nullptr, nullptr, nullptr}},
      {"size 0", {0, 0, 1, nullptr, nullptr, nullptr}},
      {"version 0", {24, 0, 0, nullptr, nullptr, nullptr}},
      {"version 2", {24, 0, 2, nullptr, nullptr, nullptr}},
      {"filter flag without routine", {24, 2, 1, nullptr, nullptr, nullptr}},
      {"both flags without routine", {24, 3, 1, nullptr, nullptr, Elem(1)}},
  };
  TreePtr tree = TreeOf({1, 2, 3});
  AvlEnum *const handle_before = reinterpret_cast<AvlEnum *>(0x1111);
  void *const element_before = Elem(0x2222);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AvlEnum *handle = handle_before;
    void *element = element_before;
    EXPECT_EQ(QFindFirstAvlTree(tree.get(), &c.options, &handle, &element), 0);
    EXPECT_EQ(handle, handle_before);
    EXPECT_EQ(element, element_before);
  }
  AvlEnum *handle = handle_before;
  void *element = element_before;
  EXPECT_EQ(QFindFirstAvlTree(tree.get(), nullptr, nullptr, &element), 0);
  EXPECT_EQ(QFindFirstAvlTree(tree.get(), nullptr, &handle, nullptr), 0);
  TreePtr empty = TreeOf({});
  EXPECT_EQ(QFindFirstAvlTree(empty.get(), nullptr, &handle, &element), 0);
  EXPECT_EQ(handle, handle_before);
  EXPECT_EQ(element, element_before);
  EXPECT_EQ(OpenHandles(tree.get()), 0u);
  EXPECT_EQ(OpenHandles(empty.get()), 0u);
}

// Tests the steps after the end: a walk ended by the filter's -1 resumes after that element, and a
// walk that ran out reports elements inserted later above its last one but never ones below it.
TEST(AvlEnum, StepsAfterTheEndFollowLaterInsertions) {
  TreePtr tree = TreeOf({1, 2, 3, 4, 5, 6});
  AvlFindOptions ends_at_4 = Options(2, nullptr, EndAtArgument, Elem(4));
  AvlEnum *handle = nullptr;
  void *element = nullptr;
  ASSERT_EQ(QFindFirstAvlTree(tree.get(), &ends_at_4, &handle, &element), 1);
  std::vector<uintptr_t> seen{Value(element)};
  while (QFindNextAvlTree(handle, &element) == 1) seen.push_back(Value(element));
  EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3}));
  ASSERT_EQ(QFindNextAvlTree(handle, &element), 1);
  EXPECT_EQ(Value(element), 5u);
  ASSERT_EQ(QFindNextAvlTree(handle, &element), 1);
  EXPECT_EQ(Value(element), 6u);
  EXPECT_EQ(QFindNextAvlTree(handle, &element), 0);
  EXPECT_EQ(QFindNextAvlTree(handle, &element), 0);
  QInsertAvlTree(tree.get(), Elem(0));  // below: never reported
  QInsertAvlTree(tree.get(), Elem(9));
  QInsertAvlTree(tree.get(), Elem(8));
  ASSERT_EQ(QFindNextAvlTree(handle, &element), 1);
  EXPECT_EQ(Value(element), 8u);
  ASSERT_EQ(QFindNextAvlTree(handle, &element), 1);
  EXPECT_EQ(Value(element), 9u);
  EXPECT_EQ(QFindNextAvlTree(handle, &element), 0);
  EXPECT_EQ(QFindCloseAvlTree(handle), 1);
}

// Tests that removing the element a handle stands on moves the handle to the next element (through
// a chain of such removals, and past elements its filter skips), and that removing the last element
// under a handle ends it for good, even when the freed node is pooled and reused for a new element
// that is then removed too.
TEST(AvlEnum, RemovalMovesHandlesOn) {
  TreePtr tree = TreeOf({1, 2, 3, 4, 5, 6, 7});
  AvlEnum *plain = nullptr, *even = nullptr, *tail = nullptr;
  void *element = nullptr;
  ASSERT_EQ(QFindFirstAvlTree(tree.get(), nullptr, &plain, &element), 1);
  ASSERT_EQ(QFindNextAvlTree(plain, &element), 1);
  ASSERT_EQ(Value(element), 2u);
  AvlFindOptions even_options = Options(2, nullptr, AcceptEven);
  ASSERT_EQ(QFindFirstAvlTree(tree.get(), &even_options, &even, &element), 1);
  ASSERT_EQ(Value(element), 2u);
  AvlFindOptions from_7 = Options(1, Elem(7));
  ASSERT_EQ(QFindFirstAvlTree(tree.get(), &from_7, &tail, &element), 1);
  ASSERT_EQ(Value(element), 7u);

  EXPECT_EQ(QRemoveAvlTree(tree.get(), Elem(2)), Elem(2));  // plain -> 3, even -> 4
  EXPECT_EQ(QRemoveAvlTree(tree.get(), Elem(3)), Elem(3));  // plain -> 4 before reporting 3
  QInsertAvlTree(tree.get(), Elem(2));  // behind both handles
  ASSERT_EQ(QFindNextAvlTree(plain, &element), 1);
  EXPECT_EQ(Value(element), 4u);
  ASSERT_EQ(QFindNextAvlTree(even, &element), 1);
  EXPECT_EQ(Value(element), 4u);
  ASSERT_EQ(QFindNextAvlTree(plain, &element), 1);
  EXPECT_EQ(Value(element), 5u);

  AvlNode *node_of_7 = qel::FindNode(tree.get(), Elem(7)).node;
  EXPECT_EQ(QRemoveAvlTree(tree.get(), Elem(7)), Elem(7));  // tail ran out
  EXPECT_EQ(QFindNextAvlTree(tail, &element), 0);
  QInsertAvlTree(tree.get(), Elem(20));
  ASSERT_EQ(qel::FindNode(tree.get(), Elem(20)).node, node_of_7);  // the pooled node came back
  QInsertAvlTree(tree.get(), Elem(30));
  EXPECT_EQ(QFindNextAvlTree(tail, &element), 0);
  EXPECT_EQ(QRemoveAvlTree(tree.get(), Elem(20)), Elem(20));  // must not wake tail up
  EXPECT_EQ(QFindNextAvlTree(tail, &element), 0);

  std::vector<uintptr_t> rest;
  while (QFindNextAvlTree(even, &element) == 1) rest.push_back(Value(element));
  EXPECT_EQ(rest, (std::vector<uintptr_t>{6, 30}));
  EXPECT_EQ(QFindCloseAvlTree(plain), 1);
  EXPECT_EQ(QFindCloseAvlTree(even), 1);
  EXPECT_EQ(QFindCloseAvlTree(tail), 1);
  EXPECT_EQ(OpenHandles(tree.get()), 0u);
}

// Model of one enumeration handle without a filter: where it stands and whether a removal has
// already moved it (pending), as the removal rules describe.
struct HandleModel {
  AvlEnum *handle = nullptr;
  std::optional<uintptr_t> current;  // empty: a removal took the last element from under it
  bool pending = false;
};

// Which way a step went: through the parent links (the tree unchanged since the handle's last
// move) or by a search for the current element.
bool StepTakesSuccessor(AvlTree *tree, AvlEnum *handle) {
  return qel::RecordOf(handle)->seen_modifications == qel::RecordOf(tree)->modifications;
}

// Tests random inserts, removals and enumeration steps on several open handles against a model of
// the tree and of every handle's position, with the layout checker after every change; and that
// before every step both ways of finding the next element (the in-order successor through the
// parent links, and the search by the current element) give the model's answer, whichever of the
// two the step takes, with each taken thousands of times. Quiet phases, with few changes, give the
// successor its turns; fixed seeds make any failure replayable.
TEST(AvlEnum, RandomStepsMatchModel) {
  for (uint32_t free_limit : {0u, 10u}) {
    SCOPED_TRACE("free limit " + std::to_string(free_limit));
    TreePtr tree(QCreateAvlTree(CompareValues, free_limit, nullptr));
    std::set<uintptr_t> model;
    std::vector<HandleModel> handles(4);
    std::mt19937 random(99 + free_limit);
    int by_successor = 0, by_search = 0;
    unsigned change_percent = 60;
    for (int op = 0; op < 60000; ++op) {
      if (op % 3000 == 0) change_percent = change_percent == 60 ? 6 : 60;
      const uintptr_t key = 1 + random() % 300;
      const unsigned dice = random() % 100;
      HandleModel &h = handles[random() % handles.size()];
      if (dice < change_percent / 2) {
        QInsertAvlTree(tree.get(), Elem(key));
        model.insert(key);
      } else if (dice < change_percent) {
        ASSERT_EQ(QRemoveAvlTree(tree.get(), Elem(key)), model.count(key) ? Elem(key) : nullptr);
        if (model.count(key)) {
          for (HandleModel &other : handles) {
            if (other.handle == nullptr || other.current != key) continue;
            auto next = model.upper_bound(key);
            other.current = next == model.end() ? std::nullopt : std::optional(*next);
            other.pending = true;
          }
          model.erase(key);
        }
      } else if (h.handle == nullptr) {
        void *element = nullptr;
        const int ok = QFindFirstAvlTree(tree.get(), nullptr, &h.handle, &element);
        ASSERT_EQ(ok, model.empty() ? 0 : 1);
        if (ok) {
          ASSERT_EQ(Value(element), *model.begin());
          h.current = Value(element);
          h.pending = false;
        } else {
          h.handle = nullptr;
        }
      } else if (dice < change_percent + (100 - change_percent) * 9 / 10) {
        std::optional<uintptr_t> expected;
        if (h.pending) {
          expected = h.current;
        } else if (h.current) {
          auto next = model.upper_bound(*h.current);
          if (next != model.end()) expected = *next;
          // The handle stands on the node of its current element: both ways must agree with the
          // model before the step takes one of them.
          AvlNode *current = h.handle->current;
          ASSERT_NE(current, nullptr) << "op " << op;
          ASSERT_EQ(Value(current->element), *h.current) << "op " << op;
          AvlNode *successor = qel::NextNode(current);
          AvlNode *searched = qel::FindStartAfter(tree.get(), current->element);
          ASSERT_EQ(successor, searched) << "op " << op;
          ASSERT_EQ(successor != nullptr ? std::optional(Value(successor->element)) : std::nullopt,
                    expected)
              << "op " << op;
          ++(StepTakesSuccessor(tree.get(), h.handle) ? by_successor : by_search);
        }
        void *element = Elem(0xDEAD);
        ASSERT_EQ(QFindNextAvlTree(h.handle, &element), expected ? 1 : 0) << "op " << op;
        if (expected) {
          ASSERT_EQ(Value(element), *expected) << "op " << op;
          h.current = expected;
          h.pending = false;
        } else {
          ASSERT_EQ(element, Elem(0xDEAD));
        }
      } else {
        ASSERT_EQ(QFindCloseAvlTree(h.handle), 1);
        h = HandleModel{};
      }
      ASSERT_EQ(CheckAgainstModel(tree.get(), model, false), "") << "op " << op;
    }
    EXPECT_GT(by_successor, 2000);
    EXPECT_GT(by_search, 2000);
    for (HandleModel &h : handles) {
      if (h.handle != nullptr) {
        EXPECT_EQ(QFindCloseAvlTree(h.handle), 1);
      }
    }
  }
}

// Tests that threads inserting and removing while others enumerate (with and without start keys
// and filters) neither crash nor corrupt the tree, and that every enumeration reports strictly
// ascending elements, so none twice.
TEST(AvlEnum, ConcurrentChangesAndEnumerations) {
  TreePtr tree(QCreateAvlTree(CompareValues, 10, nullptr));
  for (uintptr_t v = 2; v <= 2000; v += 2) QInsertAvlTree(tree.get(), Elem(v));
  std::atomic<int> faults{0};
  std::atomic<int> writers_left{2};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(500 + w);
      for (int i = 0; i < 60000; ++i) {
        const uintptr_t key = 1 + random() % 2000;
        if (random() % 2) {
          QInsertAvlTree(tree.get(), Elem(key));
        } else {
          QRemoveAvlTree(tree.get(), Elem(key));
        }
      }
      --writers_left;
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 random(700 + r);
      int walks = 0;
      while (writers_left.load() > 0 || walks < 5) {
        ++walks;
        AvlFindOptions options = Options(0);
        if (r == 1) options = Options(1, Elem(random() % 2000));
        if (r == 2) options = Options(2, nullptr, AcceptEven);
        AvlEnum *handle = nullptr;
        void *element = nullptr;
        if (QFindFirstAvlTree(tree.get(), &options, &handle, &element) != 1) continue;
        uintptr_t last = Value(element);
        while (QFindNextAvlTree(handle, &element) == 1) {
          if (Value(element) <= last || (r == 2 && Value(element) % 2 != 0)) ++faults;
          last = Value(element);
        }
        if (QFindCloseAvlTree(handle) != 1) ++faults;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  TreeShape shape;
  EXPECT_EQ(CheckTree(tree.get(), &shape), "");
  EXPECT_EQ(OpenHandles(tree.get()), 0u);
}

// Tests the exact buffer sizes and contents of the three information classes, and that every other
// class, size or a NULL buffer is refused without writing.
TEST(AvlEnum, InfoClassesHaveExactSizes) {
  int context = 0;
  TreePtr tree(QCreateAvlTree(CompareValues, 3, &context));
  uint32_t words[8];
  std::memset(words, 0xAB, sizeof words);
  ASSERT_EQ(QGetInfoAvlTree(tree.get(), 2, words, 12), 1);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 0xFFFFFFFFu);
  EXPECT_EQ(words[3], 0xABABABABu);

  for (uintptr_t v = 1; v <= 6; ++v) QInsertAvlTree(tree.get(), Elem(v));
  QRemoveAvlTree(tree.get(), Elem(2));
  QRemoveAvlTree(tree.get(), Elem(4));
  std::memset(words, 0xAB, sizeof words);
  ASSERT_EQ(QGetInfoAvlTree(tree.get(), 3, words, 24), 1);
  const uint32_t both[6] = {3, reinterpret_cast<uint32_t>(&CompareValues),
                            reinterpret_cast<uint32_t>(&context), 4, 2, 0xFFFFFFFF};
  EXPECT_EQ(std::memcmp(words, both, sizeof both), 0);
  EXPECT_EQ(words[6], 0xABABABABu);
  std::memset(words, 0xAB, sizeof words);
  ASSERT_EQ(QGetInfoAvlTree(tree.get(), 1, words, 12), 1);
  EXPECT_EQ(std::memcmp(words, both, 12), 0);

  struct Refused {
    uint32_t info_class;
    uint32_t size;
  };
  for (const Refused r : {Refused{1, 11}, Refused{1, 13}, Refused{1, 24}, Refused{2, 16},
                          Refused{2, 0}, Refused{3, 12}, Refused{3, 25}, Refused{0, 12},
                          Refused{4, 12}, Refused{0xFFFFFFFF, 24}}) {
    SCOPED_TRACE("class " + std::to_string(r.info_class) + " size " + std::to_string(r.size));
    std::memset(words, 0xAB, sizeof words);
    EXPECT_EQ(QGetInfoAvlTree(tree.get(), r.info_class, words, r.size), 0);
    for (uint32_t w : words) EXPECT_EQ(w, 0xABABABABu);
  }
  EXPECT_EQ(QGetInfoAvlTree(tree.get(), 2, nullptr, 12), 0);
}

// Tests that the handle exports refuse NULL handles, handles with a wrong signature (even when
// their tree field is garbage), handles whose tree is NULL or invalid, and a well-formed handle
// that is not open on its tree, without writing the element variable or freeing anything.
TEST(AvlEnum, InvalidHandlesAreRefused) {
  TreePtr tree = TreeOf({1, 2, 3});
  alignas(AvlTree) unsigned char fake_tree[sizeof(AvlTree)];
  std::memset(fake_tree, 0xCC, sizeof fake_tree);
  struct Case {
    const char *name;
    uint32_t signature;
    AvlTree *tree;
  };
  const Case cases[] = {
      {"wrong signature, garbage tree", 0x5AE21055, reinterpret_cast<AvlTree *>(0xCCCCCCCC)},
      {"wrong signature, real tree", 0, tree.get()},
      {"NULL tree", QEL_AVL_ENUM_SIGNATURE, nullptr},
      {"tree with wrong signature", QEL_AVL_ENUM_SIGNATURE,
       reinterpret_cast<AvlTree *>(fake_tree)},
      {"not open on its tree", QEL_AVL_ENUM_SIGNATURE, tree.get()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AvlEnum fake{};
    fake.signature = c.signature;
    fake.tree = c.tree;
    fake.link.forward = fake.link.backward = &fake.link;
    void *element = Elem(0x77);
    EXPECT_EQ(QFindCloseAvlTree(&fake), 0);
    EXPECT_EQ(QFindNextAvlTree(&fake, &element), 0);
    EXPECT_EQ(element, Elem(0x77));
  }
  void *element = Elem(0x77);
  EXPECT_EQ(QFindNextAvlTree(nullptr, &element), 0);
  EXPECT_EQ(QFindCloseAvlTree(nullptr), 0);
  EXPECT_EQ(element, Elem(0x77));

  AvlEnum *handle = nullptr;
  ASSERT_EQ(QFindFirstAvlTree(tree.get(), nullptr, &handle, &element), 1);
  EXPECT_EQ(QFindNextAvlTree(handle, nullptr), 0);
  ASSERT_EQ(QFindNextAvlTree(handle, &element), 1);  // the refused step moved nothing
  EXPECT_EQ(Value(element), 2u);
  EXPECT_EQ(QFindCloseAvlTree(handle), 1);
  EXPECT_EQ(OpenHandles(tree.get()), 0u);
}

}  // namespace
