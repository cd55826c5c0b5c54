// AVL tree internals of the locked layer: signatures, the tree's and the handles' private records,
// the tree lock and the enumeration routines, shared by the tree, its enumeration and the dictionary
// built on it. The node algorithms, which take no lock, are in avl_algorithms.h.
//
// Unless a routine says otherwise, the caller has validated the tree and holds its lock. The lock is
// re-entrant, so a caller holding TreeLock may still call the exports on the same tree.
#pragma once

#include "containers/avl_algorithms.h"
#include "frame/lock_hold.h"
#include "frame/memory_probe.h"
#include "qel_avltree.h"
#include "qel_locks.h"

namespace qel {

constexpr uint32_t kAvlTreeSignature = QEL_AVL_TREE_SIGNATURE;
constexpr uint32_t kAvlEnumSignature = QEL_AVL_ENUM_SIGNATURE;
// Written over a signature just before the record goes back to the heap.
constexpr uint32_t kAvlTreeFreedSignature = 0x76909800u;
constexpr uint32_t kAvlEnumFreedSignature = 0x5AE21000u;

// For a tree the library itself holds (the one a comparison is called with): the signature alone.
// A tree a caller hands over, or reaches through a handle, is tested with IsTreeArgument.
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

inline AvlEnum *EnumFromLink(ListEntry *link) {
  return reinterpret_cast<AvlEnum *>(reinterpret_cast<char *>(link) - offsetof(AvlEnum, link));
}

// The tree's record: the public header followed by state of the library's own, which no caller's
// layout includes (callers only ever hold the header's address).
struct AvlTreeRecord {
  AvlTree header;
  // Counts the changes of the tree's shape (every node linked in or taken out). An enumeration
  // handle that saw the same count at its last step may take the in-order successor through the
  // parent links instead of searching for its place again. 64 bits: it never wraps.
  uint64_t modifications;
};
static_assert(offsetof(AvlTreeRecord, header) == 0);

// An enumeration handle's record: the public handle, then the tree's modification count as it was
// at the handle's last move.
struct AvlEnumRecord {
  AvlEnum handle;
  uint64_t seen_modifications;
};
static_assert(offsetof(AvlEnumRecord, handle) == 0);

// A tree a caller handed over: aligned, readable as a whole record (probed before any field is
// read, so NULL, unmapped, no-access and guard memory and garbage words are refused without a
// fault) and carrying the live signature (so other families' records and destroyed trees are
// refused too). A read probe: a live tree is the library's own heap record, always writable.
inline bool IsTreeArgument(const AvlTree *tree) {
  return IsReadableRecord(reinterpret_cast<const AvlTreeRecord *>(tree)) &&
         tree->signature == kAvlTreeSignature;
}

// An enumeration handle a caller handed over, tested as a tree is: aligned for its record, readable
// as a whole and carrying the live signature.
inline bool IsEnumArgument(const AvlEnum *handle) {
  return IsReadableRecord(reinterpret_cast<const AvlEnumRecord *>(handle)) &&
         handle->signature == kAvlEnumSignature;
}

// Only for headers and handles that QCreateAvlTree and QFindFirstAvlTree made.
inline AvlTreeRecord *RecordOf(AvlTree *tree) { return reinterpret_cast<AvlTreeRecord *>(tree); }
inline AvlEnumRecord *RecordOf(AvlEnum *handle) { return reinterpret_cast<AvlEnumRecord *>(handle); }

// Insertion after a FindNode that did not find the element's equal: takes a node, links it where
// the search ended and counts the change. The element, or nullptr when no node could be had.
void *InsertWhereFound(AvlTree *tree, const FindResult &where, void *element);

// Enumeration internals. NULL options are valid; others need the size, the version and, under the
// filter flag, a filter routine in executable memory. The caller has proved the record readable.
bool CheckFindOptions(const AvlFindOptions *options);
// 1 when the handle moved to an element to report, 0 otherwise.
uint32_t AdvanceEnum(AvlEnum *handle);
// Unlinks and frees the handle when it is in its tree's list; 1 then, 0 otherwise.
int CloseEnum(AvlEnum *handle);
// Called by removal before the node leaves the tree: moves on every handle standing on it.
void MoveEnumsOffNode(AvlTree *tree, AvlNode *node);

}  // namespace qel
