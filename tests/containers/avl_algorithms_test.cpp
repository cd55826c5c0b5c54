// AVL node algorithms on their own, without the tree's lock or exports: the algorithms against a
// std::set model under the checker, and the checker itself against corrupted trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "avl_test_support.h"
#include "containers/avl_algorithms.h"

using namespace avltest;

namespace {

struct TreeDeleter {
  void operator()(AvlTree *tree) const { QDestroyAvlTree(tree); }
};
using TreePtr = std::unique_ptr<AvlTree, TreeDeleter>;

// Insertion and removal put together from the algorithms alone, as the exports do under the lock.
void *Insert(AvlTree *tree, uintptr_t value) {
  const qel::FindResult found = qel::FindNode(tree, Elem(value));
  if (found.code == qel::FindCode::kFound) return found.node->element;
  AvlNode *node = qel::AllocNode(tree, Elem(value));
  if (node == nullptr) return nullptr;
  qel::LinkNode(tree, found, node);
  return node->element;
}

void *Remove(AvlTree *tree, uintptr_t value) {
  const qel::FindResult found = qel::FindNode(tree, Elem(value));
  if (found.code != qel::FindCode::kFound) return nullptr;
  void *element = found.node->element;
  qel::UnlinkNode(tree, found.node);
  qel::FreeNode(tree, found.node);
  return element;
}

// Tests that the algorithms keep every invariant and the model's contents through random inserts
// and removals, at sizes on both sides of the size where the descent starts looking ahead, and that
// the in-order successor and the search for the next element agree at every node.
TEST(AvlAlgorithms, RandomChangesKeepInvariants) {
  struct Case {
    uintptr_t key_range;
    int operations;
  };
  for (const Case c : {Case{200, 20000}, Case{12000, 40000}}) {
    SCOPED_TRACE("keys 1.." + std::to_string(c.key_range));
    TreePtr tree(QCreateAvlTree(CompareValues, 5, nullptr));
    std::set<uintptr_t> model;
    std::mt19937 random(2024 + static_cast<uint32_t>(c.key_range));
    // Mostly inserts first, then mostly removals: the tree grows past the look-ahead size and
    // shrinks back to empty.
    for (int op = 0; op < c.operations; ++op) {
      const uintptr_t key = 1 + random() % c.key_range;
      const bool growing = op < c.operations / 2;
      if (random() % 100 < (growing ? 75u : 25u)) {
        ASSERT_EQ(Insert(tree.get(), key), Elem(key));
        model.insert(key);
      } else {
        ASSERT_EQ(Remove(tree.get(), key), model.erase(key) ? Elem(key) : nullptr);
      }
      if (op % 97 == 0 || model.size() < 300) {
        ASSERT_EQ(CheckAgainstModel(tree.get(), model, false), "") << "op " << op;
      }
    }
    for (uintptr_t key : std::set<uintptr_t>(model)) {
      ASSERT_EQ(Remove(tree.get(), key), Elem(key));
      model.erase(key);
    }
    EXPECT_EQ(tree->root, nullptr);
    EXPECT_EQ(CheckAgainstModel(tree.get(), model), "");
  }
}

// Tests that at every node of trees small and large the successor through the parent links is the
// node a search for the element finds after it.
TEST(AvlAlgorithms, SuccessorEqualsSearchAfter) {
  for (uintptr_t n : {1u, 2u, 7u, 5000u}) {
    TreePtr tree(QCreateAvlTree(CompareValues, 0, nullptr));
    std::mt19937 random(7 + static_cast<uint32_t>(n));
    std::vector<uintptr_t> values;
    for (uintptr_t v = 1; v <= n; ++v) values.push_back(v * 3);
    std::shuffle(values.begin(), values.end(), random);
    for (uintptr_t v : values) Insert(tree.get(), v);
    for (AvlNode *node = qel::Leftmost(tree->root); node != nullptr; node = qel::NextNode(node)) {
      ASSERT_EQ(qel::NextNode(node), qel::FindStartAfter(tree.get(), node->element))
          << Value(node->element);
      // A key between two elements starts at the larger one.
      ASSERT_EQ(qel::NextNode(node), qel::FindStartAfter(tree.get(), Elem(Value(node->element) + 1)));
    }
  }
}

// Tests that the checker reports each kind of corruption it promises to find.
TEST(AvlAlgorithms, CheckerFindsCorruption) {
  struct Case {
    const char *name;
    void (*corrupt)(AvlTree *tree);
  };
  const Case cases[] = {
      {"balance bits", [](AvlTree *t) { qel::SetBalance(t->root, -qel::Balance(t->root) + 1); }},
      {"balance outside -1..+1", [](AvlTree *t) { t->root->flags |= 3; }},
      {"parent link", [](AvlTree *t) { t->root->left->parent = t->root->right; }},
      {"root not its own parent", [](AvlTree *t) { t->root->parent = t->root->left; }},
      {"order", [](AvlTree *t) { t->root->left->element = Elem(1000); }},
      {"in-use bit", [](AvlTree *t) { t->root->right->flags &= ~QEL_AVL_NODE_IN_USE; }},
      {"upper flag bits", [](AvlTree *t) { t->root->flags |= 0x100; }},
      {"in-use count", [](AvlTree *t) { ++t->in_use_count; }},
      {"free count", [](AvlTree *t) { ++t->free_count; }},
      {"free limit", [](AvlTree *t) { t->free_limit = 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TreePtr tree(QCreateAvlTree(CompareValues, 4, nullptr));
    for (uintptr_t v = 1; v <= 20; ++v) Insert(tree.get(), v);
    Remove(tree.get(), 20);  // one pooled node
    ASSERT_EQ(qel::VerifyTree(tree.get()).fault, nullptr);
    EXPECT_EQ(qel::VerifyTree(tree.get()).nodes, 19u);
    const qel::TreeCheck before = qel::VerifyTree(tree.get());
    // Undo the damage before the tree is destroyed: keep a copy of what is changed.
    AvlTree saved_header = *tree;
    AvlNode saved_root = *tree->root, saved_left = *tree->root->left, saved_right = *tree->root->right;
    c.corrupt(tree.get());
    const qel::TreeCheck check = qel::VerifyTree(tree.get());
    EXPECT_NE(check.fault, nullptr);
    *tree->root->right = saved_right;
    *tree->root->left = saved_left;
    *tree->root = saved_root;
    *tree = saved_header;
    ASSERT_EQ(qel::VerifyTree(tree.get()).fault, nullptr);
    EXPECT_EQ(before.height, qel::VerifyTree(tree.get()).height);
  }
}

}  // namespace
