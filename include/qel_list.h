/* Circular doubly linked list and binary tree node helpers.
 *
 * They work on link records embedded in the caller's own structures, allocate nothing and take no
 * lock: the caller owns the records and serialises access. A record that a helper would read or
 * write (the caller's, or a neighbour it links to) that is NULL, misaligned or cannot be read or
 * written is refused: nothing changes, the last error is ERROR_INVALID_PARAMETER, and the result is
 * 1 for QIsListEmpty, 0 for the other tests and NULL for the helpers that return a record.
 *
 * Failure: only the refusal above reports one; QInsertBinaryTree also refuses an unknown side (NULL,
 * nothing changed). A record that is readable but no longer a live link (a freed one whose memory
 * was reused, say) cannot be told from a live one.
 *
 * Threads: no lock at all. A list or tree that more than one thread can reach needs the caller's
 * lock around every call on it, the read-only ones (QIsListEmpty, the getters) included. */
#ifndef QEL_LIST_H
#define QEL_LIST_H

#include "qel_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A list is a head record plus the entries linked through it in a circle; an empty list's head
 * points to itself both ways. */
typedef struct ListEntry {
  struct ListEntry *forward;  /* next entry; in the head, the first entry */
  struct ListEntry *backward; /* previous entry; in the head, the last entry */
} ListEntry;

/* A binary tree node; a root is its own parent. */
typedef struct BinaryTreeNode {
  struct BinaryTreeNode *parent;
  struct BinaryTreeNode *left;
  struct BinaryTreeNode *right;
} BinaryTreeNode;

QEL_STATIC_ASSERT(sizeof(ListEntry) == 8, "ListEntry is two pointers");
QEL_STATIC_ASSERT(sizeof(BinaryTreeNode) == 12, "BinaryTreeNode is three pointers");

/* Sides of QInsertBinaryTree. */
#define QEL_TREE_SIDE_LEFT 1
#define QEL_TREE_SIDE_RIGHT 2

#ifdef __cplusplus
}
#endif

QEL_API(void) QInitializeDoubleLinkedList(ListEntry *head);
QEL_API(int) QIsListEmpty(const ListEntry *head);
QEL_API(void) QInsertHeadList(ListEntry *head, ListEntry *entry);
QEL_API(void) QInsertTailList(ListEntry *head, ListEntry *entry);
/* Unlinks the entry; its own two fields keep pointing at its former neighbours. */
QEL_API(void) QRemoveEntryList(ListEntry *entry);
/* On an empty list these return the head itself and change nothing: test QIsListEmpty first. */
QEL_API(ListEntry *) QRemoveHeadList(ListEntry *head);
QEL_API(ListEntry *) QRemoveTailList(ListEntry *head);

QEL_API(void) QInitializeBinaryTree(BinaryTreeNode *node);
QEL_API(int) QIsLeafBinaryTree(const BinaryTreeNode *node);
QEL_API(int) QIsRootBinaryTree(const BinaryTreeNode *node);
QEL_API(int) QIsLeftChildBinaryTree(const BinaryTreeNode *node);
QEL_API(int) QIsRightChildBinaryTree(const BinaryTreeNode *node);
QEL_API(BinaryTreeNode *) QGetParentBinaryTree(const BinaryTreeNode *node);
QEL_API(BinaryTreeNode *) QGetLeftChildBinaryTree(const BinaryTreeNode *node);
QEL_API(BinaryTreeNode *) QGetRightChildBinaryTree(const BinaryTreeNode *node);
/* The setters return the old value and set that one field only. */
QEL_API(BinaryTreeNode *) QSetParentBinaryTree(BinaryTreeNode *node, BinaryTreeNode *parent);
QEL_API(BinaryTreeNode *) QSetLeftChildBinaryTree(BinaryTreeNode *node, BinaryTreeNode *child);
QEL_API(BinaryTreeNode *) QSetRightChildBinaryTree(BinaryTreeNode *node, BinaryTreeNode *child);
/* Side 1 (left) or 2 (right): sets that child, makes a non-NULL child point back at the node, and
 * returns the old child. Any other side changes nothing and returns NULL (ERROR_INVALID_PARAMETER). */
QEL_API(BinaryTreeNode *) QInsertBinaryTree(BinaryTreeNode *node, BinaryTreeNode *child, int side);

#endif /* QEL_LIST_H */
