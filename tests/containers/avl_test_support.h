// Test helpers of the AVL tree tests: integer elements and a checker that walks the node layout.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qel_avltree.h"

namespace avltest {

// Elements are small integers carried in the pointer itself; the tree never dereferences them.
inline void *Elem(uintptr_t value) { return reinterpret_cast<void *>(value); }
inline uintptr_t Value(const void *element) { return reinterpret_cast<uintptr_t>(element); }

int32_t QEL_CALLBACK CompareValues(AvlTree *tree, const void *key, const void *element);

struct TreeShape {
  std::vector<uintptr_t> in_order;
  int height = 0;
};

// The library's checker (qel::VerifyTree: parent links, balances against the heights, the AVL
// height bound, the order under the compare routine, flag bits, counts against the tree and both
// lists, the pool within its limit) plus the in-order elements by the successor walk; with
// deep_lists, also the in-use list against the tree node for node (O(n log n)). Returns "" or the
// first fault found.
std::string CheckTree(AvlTree *tree, TreeShape *shape, bool deep_lists = true);

// CheckTree plus: the in-order elements equal the model.
std::string CheckAgainstModel(AvlTree *tree, const std::set<uintptr_t> &model, bool deep_lists = true);

// Reads a list's nodes (head excluded), or returns false when its links are broken.
bool ListNodes(ListEntry *head, std::vector<AvlNode *> *nodes, size_t limit);

// Runs an enumeration (without options by default) to its end and closes the handle; returns the
// reported values.
std::vector<uintptr_t> Enumerate(AvlTree *tree, const AvlFindOptions *options = nullptr);

}  // namespace avltest
