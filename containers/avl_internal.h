// AVL tree internals: node algorithms, searches and the tree lock, shared by the tree, its
// enumeration and the dictionary built on it.
//
// Unless a routine says otherwise, the caller has validated the tree and holds its lock. The lock is
// re-entrant, so a caller holding TreeLock may still call the exports on the same tree.
#pragma once

#include "frame/lock_hold.h"
#include "qel_avltree.h"
#include "qel_locks.h"

namespace qel {

constexpr uint32_t kAvlTreeSignature = QEL_AVL_TREE_SIGNATURE;
constexpr uint32_t kAvlEnumSignature = QEL_AVL_ENUM_SIGNATURE;
// Written over a signature just before the record goes back to the heap.
constexpr uint32_t kAvlTreeFreedSignature = 0x76909800u;
constexpr uint32_t kAvlEnumFreedSignature = 0x5AE21000u;

inline bool IsValidTree(const AvlTree *tree) {
  return tree != nullptr && tree->signature == kAvlTreeSignature;
}

inline bool IsValidEnum(const AvlEnum *handle) {
  return handle != nullptr && handle->signature == kAvlEnumSignature;
}


// Holds a valid tree's lock for a scope.
class TreeLock : public LockHold {
 public:
  explicit TreeLock(AvlTree *tree) : LockHold(tree->lock) {}
};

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
inline AvlEnum *EnumFromLink(ListEntry *link) {
  return reinterpret_cast<AvlEnum *>(reinterpret_cast<char *>(link) - offsetof(AvlEnum, link));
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

FindResult FindNode(AvlTree *tree, const void *key);
// In-order successor, or nullptr.
AvlNode *NextNode(AvlNode *node);
// First node whose element sorts strictly after the key, or nullptr.
AvlNode *FindStartAfter(AvlTree *tree, const void *key);
// FindStartAfter for a search already made.
AvlNode *StartAfter(const FindResult &found);

// Node pool and shape changes (Rebalance returns 1 or 2 when the subtree became a level lower,
// 3 when its height is unchanged).
AvlNode *AllocNode(AvlTree *tree, void *element);
void FreeNode(AvlTree *tree, AvlNode *node);
void RotateUp(AvlTree *tree, AvlNode *node);
int Rebalance(AvlTree *tree, AvlNode *node);

// Enumeration internals.
bool CheckFindOptions(const AvlFindOptions *options);
// 1 when the handle moved to an element to report, 0 otherwise.
uint32_t AdvanceEnum(AvlEnum *handle);
// Unlinks and frees the handle when it is in its tree's list; 1 then, 0 otherwise.
int CloseEnum(AvlEnum *handle);
// Called by removal before the node leaves the tree: moves on every handle standing on it.
void MoveEnumsOffNode(AvlTree *tree, AvlNode *node);

}  // namespace qel
