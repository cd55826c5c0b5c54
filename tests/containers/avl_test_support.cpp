// Helpers of the AVL tree tests: the library's own checker of the tree, plus what only a test can
// afford (the in-use list against the tree node for node, the elements in order for a model).
#include "avl_test_support.h"

#include "containers/avl_algorithms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace avltest {

// The result is exactly -1, 0 or 1 because a search steers only on -1 and +1. Returning the
// difference would fail: key 9 against element 5 would give 4, which counts as a match.
int32_t QEL_CALLBACK CompareValues(AvlTree *, const void *key, const void *element) {
  const uintptr_t a = Value(key), b = Value(element);
  return a < b ? -1 : (a > b ? 1 : 0);
}

namespace {

AvlNode *NodeOf(ListEntry *link) {
  return reinterpret_cast<AvlNode *>(reinterpret_cast<char *>(link) - offsetof(AvlNode, link));
}

}  // namespace

bool ListNodes(ListEntry *head, std::vector<AvlNode *> *nodes, size_t limit) {
  nodes->clear();
  ListEntry *previous = head;
  for (ListEntry *link = head->forward; link != head; link = link->forward) {
    // The null test must come before the read of the backward link. The size is tested before the
    // push, so with a limit of 3 a fourth node is still collected and a fifth fails.
    if (link == nullptr || link->backward != previous || nodes->size() > limit) return false;
    nodes->push_back(NodeOf(link));
    previous = link;
  }
  // Closes the ring; for an empty list, previous is still the head, which must point back to
  // itself.
  return head->backward == previous;
}

std::string CheckTree(AvlTree *tree, TreeShape *shape, bool deep_lists) {
  shape->in_order.clear();
  const qel::TreeCheck check = qel::VerifyTree(tree);
  if (check.fault != nullptr) {
    return std::string(check.fault) + " (at the node of element " +
           std::to_string(check.at != nullptr ? Value(check.at->element) : 0) + ")";
  }
  shape->height = check.height;
  std::vector<AvlNode *> tree_nodes;
  if (tree->root != nullptr) {
    // Runs only after VerifyTree found no fault, since the walk follows the links it checked.
    for (AvlNode *node = qel::Leftmost(tree->root); node != nullptr; node = qel::NextNode(node)) {
      shape->in_order.push_back(Value(node->element));
      tree_nodes.push_back(node);
    }
  }
  if (tree_nodes.size() != check.nodes) return "the successor walk differs from the tree's nodes";
  if (deep_lists) {
    std::vector<AvlNode *> in_use;
    if (!ListNodes(&tree->nodes_in_use, &in_use, tree->in_use_count)) return "in-use list broken";
    // The list is not in key order, so both vectors are sorted by address and compared as sets.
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
  // The size test comes first because std::equal would otherwise read past the end of a shorter
  // model.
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
  // The first element came with the handle, so it is stored before asking for the next.
  do {
    values.push_back(Value(element));
  } while (QFindNextAvlTree(handle, &element) == 1);
  EXPECT_EQ(QFindCloseAvlTree(handle), 1);
  return values;
}

}  // namespace avltest
