// AVL node algorithms: descent, in-order successor, the node pool, rotation, rebalance, the two
// retraces, linking a new node in and taking one out, and a checker of every invariant.
//
// They work on a tree header's root, counts, lists and compare routine and never take its lock: the
// locked exports (avl_tree.cpp, avl_enum.cpp) call them with the lock held, and the tests call them
// directly. None of them reads the tree's private record beyond the header, nor looks inside an
// element: elements are handed to the compare routine only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel_avltree.h"

namespace qel {

// Balance: +1 right subtree higher, -1 left higher. Stored in flag bits 0-2, two's complement.
inline int Balance(const AvlNode *node) {
  return static_cast<int32_t>(node->flags << 29) >> 29;
}
inline void SetBalance(AvlNode *node, int balance) {
  node->flags = (node->flags & ~QEL_AVL_BALANCE_MASK) |
                (static_cast<uint32_t>(balance) & QEL_AVL_BALANCE_MASK);
}

inline bool IsRoot(const AvlNode *node) { return node->parent == node; }

inline AvlNode *Leftmost(AvlNode *node) {
  while (node->left != nullptr) node = node->left;
  return node;
}
inline AvlNode *Rightmost(AvlNode *node) {
  while (node->right != nullptr) node = node->right;
  return node;
}

// The tree's lists, linked inline: the hot paths link and unlink a node on every change.
inline void InitList(ListEntry *head) { head->forward = head->backward = head; }
inline bool ListIsEmpty(const ListEntry *head) { return head->forward == head; }
inline void LinkAtHead(ListEntry *head, ListEntry *entry) {
  ListEntry *first = head->forward;
  entry->forward = first;
  entry->backward = head;
  first->backward = entry;
  head->forward = entry;
}
inline void Unlink(ListEntry *entry) {
  entry->backward->forward = entry->forward;
  entry->forward->backward = entry->backward;
}

inline AvlNode *NodeFromLink(ListEntry *link) {
  return reinterpret_cast<AvlNode *>(reinterpret_cast<char *>(link) - offsetof(AvlNode, link));
}

// Position codes of FindNode. Only a comparison result of exactly -1 or +1 steers the search;
// every other value means equal.
enum class FindCode : uint32_t {
  kFound = 1,     // node holds an element equal to the key
  kRightOf = 2,   // the key would be node's right child
  kLeftOf = 3,    // the key would be node's left child
  kEmpty = 4,     // no node
};

struct FindResult {
  FindCode code;
  AvlNode *node;
};

// The descent from the root: one compare call per level.
FindResult FindNode(AvlTree *tree, const void *key);
// In-order successor through the parent links, or nullptr.
AvlNode *NextNode(AvlNode *node);
// First node whose element sorts strictly after the key, or nullptr.
AvlNode *FindStartAfter(AvlTree *tree, const void *key);
// FindStartAfter for a search already made.
AvlNode *StartAfter(const FindResult &found);

// The pool: AllocNode takes the most recently pooled node, else a new one from Qcalloc (nullptr
// when that fails), and links it at the head of the in-use list holding the element, as its own
// parent; FreeNode unlinks it and pools it while the pool is below its limit, else Qfrees it.
AvlNode *AllocNode(AvlTree *tree, void *element);
void FreeNode(AvlTree *tree, AvlNode *node);

// Lifts x above its parent; balances are left to the caller.
void RotateUp(AvlTree *tree, AvlNode *x);
// Rotates n, whose balance b (+1 or -1) is about to become 2b: returns 1 (single) or 2 (double
// rotation) when the subtree became a level lower, 3 when its height is unchanged (removal only).
int Rebalance(AvlTree *tree, AvlNode *n);

// Links a node from AllocNode where a FindNode that did not find its element pointed, and
// retraces up to at most one rebalance.
void LinkNode(AvlTree *tree, const FindResult &where, AvlNode *node);
// Takes x out of the tree's shape (not out of the in-use list: FreeNode does that): the neighbour
// on x's taller side takes x's place when x has two children, and the heights are retraced.
void UnlinkNode(AvlTree *tree, AvlNode *x);

// The result of VerifyTree: fault is nullptr when every invariant holds, else what broke and where.
struct TreeCheck {
  const char *fault;
  const AvlNode *at;
  uint32_t nodes;  // nodes reached from the root
  int height;
};

// Walks the tree and its lists and checks: the root its own parent and every child's parent link
// right; flag bits 0-3 only, the in-use bit set on tree nodes and clear on pooled ones; each balance
// in -1..+1 and equal to height(right) - height(left); the height within the AVL bound; the
// elements strictly ascending under the compare routine (it answers -1 for each element against the
// next and +1 the other way round); the in-use count equal to the nodes in the tree and to the
// in-use list's length; the free count equal to the free list's length and within the free limit.
// Calls the compare routine 2(n-1) times; takes no lock.
TreeCheck VerifyTree(AvlTree *tree);

}  // namespace qel
