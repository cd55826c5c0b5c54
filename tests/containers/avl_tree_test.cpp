// AVL tree: the tree against a std::set model, the node pool, the choice of the replacing node,
// comparison results and bad input.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <set>

#include "avl_test_support.h"
#include "support/heap_check.h"
#include "containers/avl_internal.h"
#include "qel_avltree.h"

using namespace avltest;

namespace {

struct TreeDeleter {
  void operator()(AvlTree *tree) const { QDestroyAvlTree(tree); }
};
using TreePtr = std::unique_ptr<AvlTree, TreeDeleter>;

TreePtr NewTree(uint32_t free_limit, AvlCompareRoutine compare = CompareValues,
                void *context = nullptr) {
  return TreePtr(QCreateAvlTree(compare, free_limit, context));
}

AvlNode *NodeHolding(AvlTree *tree, uintptr_t value) {
  return qel::FindNode(tree, Elem(value)).node;
}

// Tests that inserts, removals and look-ups keep the tree equal to a std::set and every layout
// invariant true (balance bits, parents, lists, counts, pool limit), and that an insertion reuses
// the most recently pooled node before asking the heap, for pools of 0, 2 and 10 nodes.
TEST(AvlTree, RandomOperationsMatchModel) {
  for (uint32_t free_limit : {0u, 2u, 10u}) {
    SCOPED_TRACE("free limit " + std::to_string(free_limit));
    TreePtr tree = NewTree(free_limit);
    ASSERT_NE(tree, nullptr);
    std::set<uintptr_t> model;
    std::mt19937 random(1234 + free_limit);
    // Phases that favour insertion and then removal swing the size between empty and ~900, so
    // root removals, empty trees and deep retraces all occur. Under heap checking a tenth of the
    // operations over a tenth of the keys: the same phases over a smaller tree.
    const int scale = qeltest::SizeFor(1, 10);
    const int operations = 120000 / scale, phase = 6000 / scale;
    const uintptr_t keys = 1200 / scale;
    int insert_percent = 70;
    for (int op = 0; op < operations; ++op) {
      if (op % phase == 0) insert_percent = insert_percent == 70 ? 30 : 70;
      const uintptr_t key = 1 + random() % keys;
      const int dice = static_cast<int>(random() % 100);
      if (dice < 15) {
        void *found = QLookupAvlTree(tree.get(), Elem(key));
        ASSERT_EQ(found, model.count(key) ? Elem(key) : nullptr) << "lookup " << key;
        continue;
      }
      if (dice < 15 + insert_percent * 85 / 100) {
        const bool present = model.count(key) != 0;
        AvlNode *pooled = tree->free_count != 0 ? qel::NodeFromLink(tree->free_nodes.forward)
                                                : nullptr;
        ASSERT_EQ(QInsertAvlTree(tree.get(), Elem(key)), Elem(key)) << "insert " << key;
        if (!present && pooled != nullptr) {
          ASSERT_EQ(qel::NodeFromLink(tree->nodes_in_use.forward), pooled) << "pool not reused";
        }
        model.insert(key);
      } else {
        const bool present = model.erase(key) != 0;
        ASSERT_EQ(QRemoveAvlTree(tree.get(), Elem(key)), present ? Elem(key) : nullptr)
            << "remove " << key;
      }
      const std::string fault = CheckAgainstModel(tree.get(), model, op % 32 == 0);
      ASSERT_EQ(fault, "") << "after operation " << op << " on key " << key;
      ASSERT_EQ(QIsEmptyAvlTree(tree.get()), model.empty() ? 1 : 0);
    }
    AvlTreeStats stats{};
    ASSERT_EQ(QGetInfoAvlTree(tree.get(), QEL_AVL_INFO_STATS, &stats, sizeof stats), 1);
    EXPECT_EQ(stats.in_use_count, model.size());
    EXPECT_LE(stats.free_count, free_limit);
  }
}

// Tests that sorted insertion (the worst case of an unbalanced tree) stays within the AVL height
// bound, and that removing in sorted order from either end keeps the tree balanced down to empty.
TEST(AvlTree, SortedInsertionAndRemovalStayBalanced) {
  TreePtr tree = NewTree(10);
  std::set<uintptr_t> model;
  for (uintptr_t v = 1; v <= 1000; ++v) {
    ASSERT_EQ(QInsertAvlTree(tree.get(), Elem(v)), Elem(v));
    model.insert(v);
    ASSERT_EQ(CheckAgainstModel(tree.get(), model, false), "") << v;
  }
  TreeShape shape;
  ASSERT_EQ(CheckTree(tree.get(), &shape), "");
  EXPECT_LE(shape.height, 10);  // a perfectly full tree of 1000 needs 10 levels; AVL allows 14
  for (uintptr_t low = 1, high = 1000; low < high; ++low, --high) {
    ASSERT_EQ(QRemoveAvlTree(tree.get(), Elem(low)), Elem(low));
    ASSERT_EQ(QRemoveAvlTree(tree.get(), Elem(high)), Elem(high));
    model.erase(low);
    model.erase(high);
    ASSERT_EQ(CheckAgainstModel(tree.get(), model, false), "") << low;
  }
  EXPECT_EQ(QIsEmptyAvlTree(tree.get()), 1);
  EXPECT_EQ(tree->root, nullptr);
}

// Tests that removing a node with two children moves its predecessor into its place when it leans
// left and its successor otherwise, keeping the replacing node's own record (and element), also
// when the replacing node is the removed node's own child.
TEST(AvlTree, TwoChildRemovalPicksNeighbourOnTallerSide) {
  struct Case {
    const char *name;
    std::vector<uintptr_t> inserts;
    uintptr_t removed;
    int balance;             // of the removed node
    bool replacement_is_child;
  };
  const Case cases[] = {
      {"root leaning left", {30, 20, 40, 10}, 30, -1, true},
      {"level root", {20, 10, 30}, 20, 0, true},
      {"root leaning right", {20, 10, 30, 40}, 20, +1, true},
      {"predecessor deep in the left subtree", {50, 30, 70, 20, 40, 80, 10, 35, 45}, 50, -1, false},
      {"successor deep in the right subtree", {50, 30, 70, 20, 60, 80, 55, 65, 90}, 50, +1, false},
      {"inner level node", {50, 30, 70, 20, 40, 60, 80}, 30, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TreePtr tree = NewTree(0);
    std::set<uintptr_t> model(c.inserts.begin(), c.inserts.end());
    for (uintptr_t v : c.inserts) ASSERT_EQ(QInsertAvlTree(tree.get(), Elem(v)), Elem(v));
    ASSERT_EQ(CheckAgainstModel(tree.get(), model), "");
    AvlNode *x = NodeHolding(tree.get(), c.removed);
    ASSERT_TRUE(x->left != nullptr && x->right != nullptr);
    ASSERT_EQ(qel::Balance(x), c.balance);
    auto at = model.find(c.removed);
    const uintptr_t replacement = c.balance == -1 ? *std::prev(at) : *std::next(at);
    AvlNode *y = NodeHolding(tree.get(), replacement);
    ASSERT_EQ(y->parent == x, c.replacement_is_child);
    AvlNode *x_parent = x->parent;
    const bool x_was_root = x == tree->root;

    ASSERT_EQ(QRemoveAvlTree(tree.get(), Elem(c.removed)), Elem(c.removed));
    model.erase(c.removed);
    ASSERT_EQ(CheckAgainstModel(tree.get(), model), "");
    EXPECT_EQ(NodeHolding(tree.get(), replacement), y);
    if (x_was_root) {
      EXPECT_EQ(tree->root, y);
    } else {
      EXPECT_TRUE(x_parent->left == y || x_parent->right == y);
    }
  }
}

// Tests that the pool keeps at most the free limit of nodes, most recently released first, and that
// insertions take pooled nodes before new ones, cleared of their old links and balance.
TEST(AvlTree, NodePoolRespectsFreeLimit) {
  struct Case {
    uint32_t free_limit;
    uint32_t pooled_after_five_removals;
  };
  for (const Case c : {Case{0, 0}, Case{2, 2}, Case{10, 5}}) {
    SCOPED_TRACE("free limit " + std::to_string(c.free_limit));
    TreePtr tree = NewTree(c.free_limit);
    std::set<uintptr_t> model;
    for (uintptr_t v = 1; v <= 9; ++v) {
      QInsertAvlTree(tree.get(), Elem(v));
      model.insert(v);
    }
    std::vector<AvlNode *> released;
    for (uintptr_t v : {5u, 1u, 9u, 4u, 6u}) {
      released.push_back(NodeHolding(tree.get(), v));
      ASSERT_EQ(QRemoveAvlTree(tree.get(), Elem(v)), Elem(v));
      model.erase(v);
    }
    ASSERT_EQ(CheckAgainstModel(tree.get(), model), "");
    ASSERT_EQ(tree->free_count, c.pooled_after_five_removals);
    // With room in the pool each removed node is pooled; x's own record always goes, whichever
    // neighbour replaced it, so the pool's head is the node of the last removal.
    for (uint32_t i = 0; i < c.pooled_after_five_removals && i < 2; ++i) {
      AvlNode *expected = qel::NodeFromLink(tree->free_nodes.forward);
      const uintptr_t v = 100 + i;
      ASSERT_EQ(QInsertAvlTree(tree.get(), Elem(v)), Elem(v));
      model.insert(v);
      EXPECT_EQ(NodeHolding(tree.get(), v), expected);
      EXPECT_EQ(tree->free_count, c.pooled_after_five_removals - 1 - i);
      ASSERT_EQ(CheckAgainstModel(tree.get(), model), "");
    }
    AvlTreeStats stats{};
    ASSERT_EQ(QGetInfoAvlTree(tree.get(), QEL_AVL_INFO_STATS, &stats, sizeof stats), 1);
    EXPECT_EQ(stats.free_count, tree->free_count);
    EXPECT_EQ(stats.in_use_count, model.size());
  }
}

struct Keyed {
  int key;
  int payload;
};

int32_t QEL_CALLBACK CompareKeyed(AvlTree *, const void *key, const void *element) {
  const int a = static_cast<const Keyed *>(key)->key, b = static_cast<const Keyed *>(element)->key;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Tests that an insertion of an equal element returns the stored one and changes nothing, and that
// removal and look-up accept any key the routine understands.
TEST(AvlTree, EqualElementIsNotInsertedTwice) {
  TreePtr tree = NewTree(2, CompareKeyed);
  Keyed first{7, 1}, twin{7, 2}, other{9, 3};
  EXPECT_EQ(QInsertAvlTree(tree.get(), &first), &first);
  EXPECT_EQ(QInsertAvlTree(tree.get(), &other), &other);
  EXPECT_EQ(QInsertAvlTree(tree.get(), &twin), &first);
  EXPECT_EQ(tree->in_use_count, 2u);
  Keyed probe{7, 0};
  EXPECT_EQ(QLookupAvlTree(tree.get(), &probe), &first);
  EXPECT_EQ(QRemoveAvlTree(tree.get(), &probe), &first);
  EXPECT_EQ(QLookupAvlTree(tree.get(), &probe), nullptr);
  EXPECT_EQ(QRemoveAvlTree(tree.get(), &probe), nullptr);
  EXPECT_EQ(tree->in_use_count, 1u);
}

struct CountingContext {
  int calls = 0;
  int32_t answer = 0;
};

int32_t QEL_CALLBACK CountingCompare(AvlTree *tree, const void *key, const void *element) {
  AvlTreeConfig config{};
  QGetInfoAvlTree(tree, QEL_AVL_INFO_CONFIG, &config, sizeof config);
  auto *context = static_cast<CountingContext *>(config.context);
  ++context->calls;
  if (context->answer != 0x7FFF) return context->answer;
  return CompareValues(tree, key, element);
}

// Tests that only exactly -1 and +1 steer a search: every other result (0, 2, -2, large values)
// makes the first element compared the match, and that the routine reaches the tree's context.
TEST(AvlTree, OnlyMinusOneAndOneSteerTheSearch) {
  for (int32_t answer : {0, 2, -2, 0x40000000, INT32_MIN}) {
    SCOPED_TRACE("compare answers " + std::to_string(answer));
    CountingContext context;
    context.answer = answer;
    TreePtr tree = NewTree(0, CountingCompare, &context);
    EXPECT_EQ(QInsertAvlTree(tree.get(), Elem(5)), Elem(5));
    EXPECT_EQ(context.calls, 0);  // an empty tree needs no comparison
    context.calls = 0;
    EXPECT_EQ(QInsertAvlTree(tree.get(), Elem(8)), Elem(5));
    EXPECT_EQ(QLookupAvlTree(tree.get(), Elem(99)), Elem(5));
    EXPECT_EQ(context.calls, 2);
    EXPECT_EQ(tree->in_use_count, 1u);
    EXPECT_EQ(QRemoveAvlTree(tree.get(), Elem(1)), Elem(5));
    EXPECT_EQ(QIsEmptyAvlTree(tree.get()), 1);
  }
}

// Tests that a look-up or removal on an empty tree never calls the comparison routine.
TEST(AvlTree, EmptyTreeCallsNoComparison) {
  CountingContext context;
  context.answer = 0x7FFF;
  TreePtr tree = NewTree(0, CountingCompare, &context);
  EXPECT_EQ(QLookupAvlTree(tree.get(), Elem(1)), nullptr);
  EXPECT_EQ(QRemoveAvlTree(tree.get(), Elem(1)), nullptr);
  EXPECT_EQ(context.calls, 0);
  EXPECT_EQ(QInsertAvlTree(tree.get(), Elem(1)), Elem(1));
  EXPECT_EQ(QRemoveAvlTree(tree.get(), Elem(1)), Elem(1));  // the root of a one-element tree
  EXPECT_EQ(QIsEmptyAvlTree(tree.get()), 1);
  EXPECT_EQ(tree->root, nullptr);
}

// Tests that destroying a tree that still holds elements succeeds without touching the elements.
TEST(AvlTree, DestroyLeavesElementsAlone) {
  Keyed items[50];
  for (int i = 0; i < 50; ++i) items[i] = {i, 0x5A5A5A5A};
  AvlTree *tree = QCreateAvlTree(CompareKeyed, 4, nullptr);
  ASSERT_NE(tree, nullptr);
  for (Keyed &item : items) QInsertAvlTree(tree, &item);
  for (int i = 0; i < 50; i += 3) QRemoveAvlTree(tree, &items[i]);  // fills the pool too
  EXPECT_EQ(QDestroyAvlTree(tree), 1);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(items[i].key, i);
    EXPECT_EQ(items[i].payload, 0x5A5A5A5A);
  }
}

// Tests that creation refuses a NULL comparison routine and fills the header as the layout says.
TEST(AvlTree, CreateFillsHeader) {
  EXPECT_EQ(QCreateAvlTree(nullptr, 10, nullptr), nullptr);
  int context = 0;
  TreePtr tree = NewTree(7, CompareValues, &context);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->signature, 0x76909875u);
  EXPECT_EQ(tree->root, nullptr);
  EXPECT_EQ(tree->nodes_in_use.forward, &tree->nodes_in_use);
  EXPECT_EQ(tree->free_nodes.backward, &tree->free_nodes);
  EXPECT_EQ(tree->enumerations.forward, &tree->enumerations);
  EXPECT_EQ(tree->free_limit, 7u);
  EXPECT_EQ(tree->compare, &CompareValues);
  EXPECT_EQ(tree->context, &context);
  EXPECT_NE(tree->lock, nullptr);
  EXPECT_EQ(QInsertAvlTree(tree.get(), Elem(3)), Elem(3));
  EXPECT_EQ(tree->root->parent, tree->root);
  EXPECT_EQ(tree->root->flags, QEL_AVL_NODE_IN_USE);
}

// Tests that every export answers a NULL tree and a header with a wrong signature with its failure
// value, and neither writes the fake header nor the caller's variables.
TEST(AvlTree, InvalidTreeIsRefusedByEveryExport) {
  alignas(AvlTree) unsigned char fake_bytes[sizeof(AvlTree)];
  std::memset(fake_bytes, 0xCC, sizeof fake_bytes);
  auto *fake = reinterpret_cast<AvlTree *>(fake_bytes);
  AvlTree *const trees[] = {nullptr, fake};
  for (AvlTree *tree : trees) {
    SCOPED_TRACE(tree == nullptr ? "NULL tree" : "wrong signature");
    AvlEnum *handle = reinterpret_cast<AvlEnum *>(0x1234);
    void *element = Elem(0x4321);
    unsigned char buffer[24];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(QDestroyAvlTree(tree), 0);
    EXPECT_EQ(QIsEmptyAvlTree(tree), 1);
    EXPECT_EQ(QLookupAvlTree(tree, Elem(1)), nullptr);
    EXPECT_EQ(QInsertAvlTree(tree, Elem(1)), nullptr);
    EXPECT_EQ(QRemoveAvlTree(tree, Elem(1)), nullptr);
    EXPECT_EQ(QFindFirstAvlTree(tree, nullptr, &handle, &element), 0);
    for (uint32_t info_class : {1u, 2u, 3u}) {
      EXPECT_EQ(QGetInfoAvlTree(tree, info_class, buffer, info_class == 3 ? 24 : 12), 0);
    }
    EXPECT_EQ(handle, reinterpret_cast<AvlEnum *>(0x1234));
    EXPECT_EQ(element, Elem(0x4321));
    for (unsigned char b : buffer) EXPECT_EQ(b, 0xEE);
  }
  for (unsigned char b : fake_bytes) EXPECT_EQ(b, 0xCC);
}

}  // namespace
