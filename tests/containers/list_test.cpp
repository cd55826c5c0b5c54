#include <gtest/gtest.h>

#include <vector>

#include "qel_list.h"

namespace {

struct Item {
  int value;
  ListEntry link;
};

Item *ItemOf(ListEntry *entry) {
  return reinterpret_cast<Item *>(reinterpret_cast<char *>(entry) - offsetof(Item, link));
}

// Walks the list both ways and checks that the two directions agree.
std::vector<int> Forward(ListEntry *head) {
  std::vector<int> forward, backward;
  for (ListEntry *e = head->forward; e != head; e = e->forward) forward.push_back(ItemOf(e)->value);
  for (ListEntry *e = head->backward; e != head; e = e->backward) backward.insert(backward.begin(), ItemOf(e)->value);
  EXPECT_EQ(forward, backward) << "forward and backward links disagree";
  return forward;
}

// Tests head and tail insertion order and that both link directions stay consistent.
TEST(List, InsertAtBothEnds) {
  ListEntry head;
  QInitializeDoubleLinkedList(&head);
  EXPECT_EQ(QIsListEmpty(&head), 1);
  Item a{1, {}}, b{2, {}}, c{3, {}};
  QInsertHeadList(&head, &a.link);
  QInsertTailList(&head, &b.link);
  EXPECT_EQ(Forward(&head), (std::vector<int>{1, 2}));
  QInsertHeadList(&head, &c.link);
  EXPECT_EQ(Forward(&head), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(QIsListEmpty(&head), 0);
}

// Tests removal from the middle and both ends; a removed entry keeps pointing at its old neighbours.
TEST(List, Removal) {
  ListEntry head;
  QInitializeDoubleLinkedList(&head);
  Item items[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  for (Item &item : items) QInsertTailList(&head, &item.link);

  QRemoveEntryList(&items[1].link);
  EXPECT_EQ(items[1].link.forward, &items[2].link);
  EXPECT_EQ(items[1].link.backward, &items[0].link);
  EXPECT_EQ(Forward(&head), (std::vector<int>{0, 2, 3}));

  EXPECT_EQ(QRemoveHeadList(&head), &items[0].link);
  EXPECT_EQ(QRemoveTailList(&head), &items[3].link);
  EXPECT_EQ(Forward(&head), (std::vector<int>{2}));
  QRemoveEntryList(&items[2].link);
  EXPECT_EQ(QIsListEmpty(&head), 1);
}

// Tests that removing from an empty list returns the head itself and leaves the list intact.
TEST(List, RemoveFromEmptyReturnsHead) {
  ListEntry head;
  QInitializeDoubleLinkedList(&head);
  EXPECT_EQ(QRemoveHeadList(&head), &head);
  EXPECT_EQ(QRemoveTailList(&head), &head);
  EXPECT_EQ(head.forward, &head);
  EXPECT_EQ(head.backward, &head);
}

// Tests the node predicates and accessors on a fresh root and on linked children.
TEST(BinaryTree, PredicatesAndAccessors) {
  BinaryTreeNode root, left, right;
  QInitializeBinaryTree(&root);
  EXPECT_EQ(QIsRootBinaryTree(&root), 1);
  EXPECT_EQ(QIsLeafBinaryTree(&root), 1);
  EXPECT_EQ(QIsLeftChildBinaryTree(&root), 0);
  EXPECT_EQ(QIsRightChildBinaryTree(&root), 0);

  QInitializeBinaryTree(&left);
  QInitializeBinaryTree(&right);
  EXPECT_EQ(QInsertBinaryTree(&root, &left, QEL_TREE_SIDE_LEFT), nullptr);
  EXPECT_EQ(QInsertBinaryTree(&root, &right, QEL_TREE_SIDE_RIGHT), nullptr);
  EXPECT_EQ(QGetParentBinaryTree(&left), &root);
  EXPECT_EQ(QGetLeftChildBinaryTree(&root), &left);
  EXPECT_EQ(QGetRightChildBinaryTree(&root), &right);
  EXPECT_EQ(QIsLeafBinaryTree(&root), 0);
  EXPECT_EQ(QIsRootBinaryTree(&left), 0);
  EXPECT_EQ(QIsLeftChildBinaryTree(&left), 1);
  EXPECT_EQ(QIsRightChildBinaryTree(&left), 0);
  EXPECT_EQ(QIsRightChildBinaryTree(&right), 1);
}

// Tests that the setters change one field only and return the old value.
TEST(BinaryTree, SettersTouchOneField) {
  BinaryTreeNode node, a, b;
  QInitializeBinaryTree(&node);
  QInitializeBinaryTree(&a);
  QInitializeBinaryTree(&b);
  EXPECT_EQ(QSetLeftChildBinaryTree(&node, &a), nullptr);
  EXPECT_EQ(a.parent, &a);  // the child's parent is not touched
  EXPECT_EQ(QSetRightChildBinaryTree(&node, &b), nullptr);
  EXPECT_EQ(QSetLeftChildBinaryTree(&node, nullptr), &a);
  EXPECT_EQ(QSetParentBinaryTree(&node, &b), &node);
  EXPECT_EQ(node.parent, &b);
  EXPECT_EQ(node.right, &b);
}

// Tests the side argument of QInsertBinaryTree: unknown sides change nothing, a NULL child clears.
TEST(BinaryTree, InsertSides) {
  BinaryTreeNode node, child, other;
  QInitializeBinaryTree(&node);
  QInitializeBinaryTree(&child);
  QInitializeBinaryTree(&other);
  for (int side : {0, 3, -1}) {
    EXPECT_EQ(QInsertBinaryTree(&node, &child, side), nullptr);
    EXPECT_EQ(node.left, nullptr);
    EXPECT_EQ(node.right, nullptr);
    EXPECT_EQ(child.parent, &child);
  }
  QInsertBinaryTree(&node, &child, QEL_TREE_SIDE_RIGHT);
  EXPECT_EQ(QInsertBinaryTree(&node, &other, QEL_TREE_SIDE_RIGHT), &child);
  EXPECT_EQ(other.parent, &node);
  EXPECT_EQ(QInsertBinaryTree(&node, nullptr, QEL_TREE_SIDE_RIGHT), &other);
  EXPECT_EQ(node.right, nullptr);
}

}  // namespace
