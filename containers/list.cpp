// List and binary tree node helpers. No argument tests: the caller owns and serialises the records.
#include "qel_list.h"

QEL_API(void) QInitializeDoubleLinkedList(ListEntry *head) { head->forward = head->backward = head; }

QEL_API(int) QIsListEmpty(const ListEntry *head) { return head->forward == head ? 1 : 0; }

QEL_API(void) QInsertHeadList(ListEntry *head, ListEntry *entry) {
  ListEntry *first = head->forward;
  entry->forward = first;
  entry->backward = head;
  first->backward = entry;
  head->forward = entry;
}

QEL_API(void) QInsertTailList(ListEntry *head, ListEntry *entry) {
  ListEntry *last = head->backward;
  entry->backward = last;
  entry->forward = head;
  last->forward = entry;
  head->backward = entry;
}

QEL_API(void) QRemoveEntryList(ListEntry *entry) {
  entry->backward->forward = entry->forward;
  entry->forward->backward = entry->backward;
}

QEL_API(ListEntry *) QRemoveHeadList(ListEntry *head) {
  ListEntry *first = head->forward;
  QRemoveEntryList(first);
  return first;
}

QEL_API(ListEntry *) QRemoveTailList(ListEntry *head) {
  ListEntry *last = head->backward;
  QRemoveEntryList(last);
  return last;
}

QEL_API(void) QInitializeBinaryTree(BinaryTreeNode *node) {
  node->parent = node;
  node->left = node->right = nullptr;
}

QEL_API(int) QIsLeafBinaryTree(const BinaryTreeNode *node) {
  return node->left == nullptr && node->right == nullptr ? 1 : 0;
}

QEL_API(int) QIsRootBinaryTree(const BinaryTreeNode *node) { return node->parent == node ? 1 : 0; }

QEL_API(int) QIsLeftChildBinaryTree(const BinaryTreeNode *node) {
  return node->parent->left == node ? 1 : 0;
}

QEL_API(int) QIsRightChildBinaryTree(const BinaryTreeNode *node) {
  return node->parent->right == node ? 1 : 0;
}

QEL_API(BinaryTreeNode *) QGetParentBinaryTree(const BinaryTreeNode *node) { return node->parent; }
QEL_API(BinaryTreeNode *) QGetLeftChildBinaryTree(const BinaryTreeNode *node) { return node->left; }
QEL_API(BinaryTreeNode *) QGetRightChildBinaryTree(const BinaryTreeNode *node) { return node->right; }

namespace {
BinaryTreeNode *ExchangeField(BinaryTreeNode *&field, BinaryTreeNode *value) {
  BinaryTreeNode *old = field;
  field = value;
  return old;
}
}  // namespace

QEL_API(BinaryTreeNode *) QSetParentBinaryTree(BinaryTreeNode *node, BinaryTreeNode *parent) {
  return ExchangeField(node->parent, parent);
}

QEL_API(BinaryTreeNode *) QSetLeftChildBinaryTree(BinaryTreeNode *node, BinaryTreeNode *child) {
  return ExchangeField(node->left, child);
}

QEL_API(BinaryTreeNode *) QSetRightChildBinaryTree(BinaryTreeNode *node, BinaryTreeNode *child) {
  return ExchangeField(node->right, child);
}

QEL_API(BinaryTreeNode *) QInsertBinaryTree(BinaryTreeNode *node, BinaryTreeNode *child, int side) {
  BinaryTreeNode **field;
  if (side == QEL_TREE_SIDE_LEFT) {
    field = &node->left;
  } else if (side == QEL_TREE_SIDE_RIGHT) {
    field = &node->right;
  } else {
    return nullptr;
  }
  BinaryTreeNode *old = ExchangeField(*field, child);
  if (child != nullptr) child->parent = node;
  return old;
}
