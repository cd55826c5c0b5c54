// List and binary tree node helpers. The caller owns and serialises the records; every record a
// helper reads or writes, the caller's and the neighbours it links to, is probed first, so a bad
// record is refused (ERROR_INVALID_PARAMETER) instead of faulting or being half changed.
#include <windows.h>

#include "frame/memory_probe.h"
#include "qel_list.h"

namespace {

using qel::IsReadableRecord;
using qel::IsWritableRecord;

// True, with the last error set, when the records cannot be used; the helper then changes nothing.
bool Refused(bool usable) {
  if (usable) return false;
  SetLastError(ERROR_INVALID_PARAMETER);
  return true;
}

// An entry whose neighbours can be relinked around it.
bool CanUnlink(const ListEntry *entry) {
  return IsReadableRecord(entry) && IsWritableRecord(entry->backward) &&
         IsWritableRecord(entry->forward);
}

void Unlink(ListEntry *entry) {
  entry->backward->forward = entry->forward;
  entry->forward->backward = entry->backward;
}

}  // namespace

QEL_API(void) QInitializeDoubleLinkedList(ListEntry *head) {
  if (Refused(IsWritableRecord(head))) return;
  head->forward = head->backward = head;
}

QEL_API(int) QIsListEmpty(const ListEntry *head) {
  if (Refused(IsReadableRecord(head))) return 1;
  return head->forward == head ? 1 : 0;
}

QEL_API(void) QInsertHeadList(ListEntry *head, ListEntry *entry) {
  if (Refused(IsWritableRecord(head) && IsWritableRecord(entry) && IsWritableRecord(head->forward))) {
    return;
  }
  ListEntry *first = head->forward;
  entry->forward = first;
  entry->backward = head;
  first->backward = entry;
  head->forward = entry;
}

QEL_API(void) QInsertTailList(ListEntry *head, ListEntry *entry) {
  if (Refused(IsWritableRecord(head) && IsWritableRecord(entry) && IsWritableRecord(head->backward))) {
    return;
  }
  ListEntry *last = head->backward;
  entry->backward = last;
  entry->forward = head;
  last->forward = entry;
  head->backward = entry;
}

QEL_API(void) QRemoveEntryList(ListEntry *entry) {
  if (Refused(CanUnlink(entry))) return;
  Unlink(entry);
}

QEL_API(ListEntry *) QRemoveHeadList(ListEntry *head) {
  if (Refused(IsReadableRecord(head) && CanUnlink(head->forward))) return nullptr;
  ListEntry *first = head->forward;
  Unlink(first);
  return first;
}

QEL_API(ListEntry *) QRemoveTailList(ListEntry *head) {
  if (Refused(IsReadableRecord(head) && CanUnlink(head->backward))) return nullptr;
  ListEntry *last = head->backward;
  Unlink(last);
  return last;
}

QEL_API(void) QInitializeBinaryTree(BinaryTreeNode *node) {
  if (Refused(IsWritableRecord(node))) return;
  node->parent = node;
  node->left = node->right = nullptr;
}

QEL_API(int) QIsLeafBinaryTree(const BinaryTreeNode *node) {
  if (Refused(IsReadableRecord(node))) return 0;
  return node->left == nullptr && node->right == nullptr ? 1 : 0;
}

QEL_API(int) QIsRootBinaryTree(const BinaryTreeNode *node) {
  if (Refused(IsReadableRecord(node))) return 0;
  return node->parent == node ? 1 : 0;
}

QEL_API(int) QIsLeftChildBinaryTree(const BinaryTreeNode *node) {
  if (Refused(IsReadableRecord(node) && IsReadableRecord(node->parent))) return 0;
  return node->parent->left == node ? 1 : 0;
}

QEL_API(int) QIsRightChildBinaryTree(const BinaryTreeNode *node) {
  if (Refused(IsReadableRecord(node) && IsReadableRecord(node->parent))) return 0;
  return node->parent->right == node ? 1 : 0;
}

QEL_API(BinaryTreeNode *) QGetParentBinaryTree(const BinaryTreeNode *node) {
  if (Refused(IsReadableRecord(node))) return nullptr;
  return node->parent;
}

QEL_API(BinaryTreeNode *) QGetLeftChildBinaryTree(const BinaryTreeNode *node) {
  if (Refused(IsReadableRecord(node))) return nullptr;
  return node->left;
}

QEL_API(BinaryTreeNode *) QGetRightChildBinaryTree(const BinaryTreeNode *node) {
  if (Refused(IsReadableRecord(node))) return nullptr;
  return node->right;
}

namespace {
// Sets one field of a node, returning the old value; NULL for a node that cannot be written.
BinaryTreeNode *ExchangeField(BinaryTreeNode *node, BinaryTreeNode *BinaryTreeNode::*field,
                              BinaryTreeNode *value) {
  if (Refused(IsWritableRecord(node))) return nullptr;
  BinaryTreeNode *old = node->*field;
  node->*field = value;
  return old;
}
}  // namespace

QEL_API(BinaryTreeNode *) QSetParentBinaryTree(BinaryTreeNode *node, BinaryTreeNode *parent) {
  return ExchangeField(node, &BinaryTreeNode::parent, parent);
}

QEL_API(BinaryTreeNode *) QSetLeftChildBinaryTree(BinaryTreeNode *node, BinaryTreeNode *child) {
  return ExchangeField(node, &BinaryTreeNode::left, child);
}

QEL_API(BinaryTreeNode *) QSetRightChildBinaryTree(BinaryTreeNode *node, BinaryTreeNode *child) {
  return ExchangeField(node, &BinaryTreeNode::right, child);
}

QEL_API(BinaryTreeNode *) QInsertBinaryTree(BinaryTreeNode *node, BinaryTreeNode *child, int side) {
  if (Refused(side == QEL_TREE_SIDE_LEFT || side == QEL_TREE_SIDE_RIGHT)) return nullptr;
  // The child gets the node as its parent, so it must be writable too (a NULL child clears the side).
  if (Refused(IsWritableRecord(node) && (child == nullptr || IsWritableRecord(child)))) return nullptr;
  BinaryTreeNode *BinaryTreeNode::*field =
      side == QEL_TREE_SIDE_LEFT ? &BinaryTreeNode::left : &BinaryTreeNode::right;
  BinaryTreeNode *old = node->*field;
  node->*field = child;
  if (child != nullptr) child->parent = node;
  return old;
}
