// Checker of the AVL tree's node layout and lists, used by the AVL tree tests.
#include "avl_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace avltest {

int32_t QEL_CALLBACK CompareValues(AvlTree *, const void *key, const void *element) {
  const uintptr_t a = Value(key), b = Value(element);
  return a < b ? -1 : (a > b ? 1 : 0);
}

namespace {

AvlNode *NodeOf(ListEntry *link) {
  return reinterpret_cast<AvlNode *>(reinterpret_cast<char *>(link) - offsetof(AvlNode, link));
}

struct Walker {
  std::vector<uintptr_t> *in_order;
  std::vector<AvlNode *> *nodes;
  size_t limit;
  std::string fault;

  // Height of the subtree, or -1 after a fault.
  int Walk(AvlNode *node, AvlNode *parent) {
    if (node == nullptr) return 0;
    if (nodes->size() > limit) return Fail("more nodes than the in-use count (a cycle?)");
    if (node->parent != parent) return Fail("parent link does not match");
    if ((node->flags & ~0xFu) != 0) return Fail("flag bits above bit 3 are set");
    if ((node->flags & QEL_AVL_NODE_IN_USE) == 0) return Fail("tree node without the in-use bit");
    const uint32_t bits = node->flags & QEL_AVL_BALANCE_MASK;
    if (bits != 0 && bits != 1 && bits != 7) return Fail("balance bits outside -1..+1");
    const int left = Walk(node->left, node);
    if (left < 0) return -1;
    in_order->push_back(Value(node->element));
    nodes->push_back(node);
    const int right = Walk(node->right, node);
    if (right < 0) return -1;
    const int balance = bits == 7 ? -1 : static_cast<int>(bits);
    if (balance != right - left) {
      return Fail("balance " + std::to_string(balance) + " but heights differ by " +
                  std::to_string(right - left));
    }
    return 1 + std::max(left, right);
  }

  int Fail(const std::string &what) {
    if (fault.empty()) fault = what;
    return -1;
  }
};

}  // namespace

bool ListNodes(ListEntry *head, std::vector<AvlNode *> *nodes, size_t limit) {
  nodes->clear();
  ListEntry *previous = head;
  for (ListEntry *link = head->forward; link != head; link = link->forward) {
    if (link == nullptr || link->backward != previous || nodes->size() > limit) return false;
    nodes->push_back(NodeOf(link));
    previous = link;
  }
  return head->backward == previous;
}

std::string CheckTree(AvlTree *tree, TreeShape *shape, bool deep_lists) {
  std::vector<AvlNode *> tree_nodes;
  shape->in_order.clear();
  Walker walker{&shape->in_order, &tree_nodes, tree->in_use_count, {}};
  AvlNode *root = tree->root;
  if (root != nullptr && root->parent != root) return "the root is not its own parent";
  const int height = walker.Walk(root, root);
  if (height < 0) return walker.fault;
  shape->height = height;
  if (tree_nodes.size() != tree->in_use_count) {
    return "in-use count " + std::to_string(tree->in_use_count) + " but the tree holds " +
           std::to_string(tree_nodes.size()) + " nodes";
  }
  const double bound = 1.4405 * std::log2(static_cast<double>(tree_nodes.size()) + 2) - 0.3277;
  if (height > bound + 1e-9) return "height " + std::to_string(height) + " above the AVL bound";

  std::vector<AvlNode *> pool;
  if (!ListNodes(&tree->free_nodes, &pool, tree->free_limit + 1)) return "free list broken";
  if (pool.size() != tree->free_count) return "free count differs from the free list's length";
  if (tree->free_count > tree->free_limit) return "pool above its limit";
  for (AvlNode *node : pool) {
    if ((node->flags & QEL_AVL_NODE_IN_USE) != 0) return "pooled node with the in-use bit";
  }

  std::vector<AvlNode *> in_use;
  if (!ListNodes(&tree->nodes_in_use, &in_use, tree->in_use_count + 1)) return "in-use list broken";
  if (in_use.size() != tree->in_use_count) return "in-use count differs from the in-use list";
  if (deep_lists) {
    std::sort(in_use.begin(), in_use.end());
    std::sort(tree_nodes.begin(), tree_nodes.end());
    if (in_use != tree_nodes) return "the in-use list does not hold the tree's nodes";
  }
  return {};
}

std::string CheckAgainstModel(AvlTree *tree, const std::set<uintptr_t> &model, bool deep_lists) {
  TreeShape shape;
  std::string fault = CheckTree(tree, &shape, deep_lists);
  if (!fault.empty()) return fault;
  if (shape.in_order.size() != model.size() ||
      !std::equal(shape.in_order.begin(), shape.in_order.end(), model.begin())) {
    return "in-order elements differ from the model";
  }
  return {};
}

std::vector<uintptr_t> Enumerate(AvlTree *tree, const AvlFindOptions *options) {
  std::vector<uintptr_t> values;
  AvlEnum *handle = nullptr;
  void *element = nullptr;
  if (QFindFirstAvlTree(tree, options, &handle, &element) != 1) return values;
  do {
    values.push_back(Value(element));
  } while (QFindNextAvlTree(handle, &element) == 1);
  EXPECT_EQ(QFindCloseAvlTree(handle), 1);
  return values;
}

}  // namespace avltest
