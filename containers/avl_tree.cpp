// AVL tree: header, node pool, searches, rotations, insertion and removal.
#include "containers/avl_internal.h"
#include "qel_memory.h"

namespace qel {

namespace {

// Issues the load and discards the value; the compiler may not drop it.
inline void TouchWord(void *const *word) {
  void *value = *word;
  asm volatile("" : : "r"(value));
}

}  // namespace

FindResult FindNode(AvlTree *tree, const void *key) {
  AvlNode *node = tree->root;
  if (node == nullptr) return {FindCode::kEmpty, nullptr};
  const AvlCompareRoutine compare = tree->compare;
  for (;;) {
    // In a large tree every level is a cache miss. Loading both children's element words now (a
    // plain load: no prefetch instruction exists on every processor this runs on) overlaps the next
    // level's miss with the comparison's.
    {
      AvlNode *const left = node->left, *const right = node->right;
      TouchWord(&(left != nullptr ? left : node)->element);
      TouchWord(&(right != nullptr ? right : node)->element);
    }
    const uint32_t result = static_cast<uint32_t>(compare(tree, key, node->element));
    // -1 and +1 map to 0 and 2, every other answer (equal) to an odd or large value. The side is
    // then picked by a conditional move rather than a branch that random keys mispredict half the
    // time.
    if (((result + 1) & ~2u) != 0) return {FindCode::kFound, node};
    AvlNode *next = result == 1 ? node->right : node->left;
    if (next == nullptr) {
      return {result == 1 ? FindCode::kRightOf : FindCode::kLeftOf, node};
    }
    node = next;
  }
}

AvlNode *NextNode(AvlNode *node) {
  if (node->right != nullptr) return Leftmost(node->right);
  // The root is its own parent and never its own right child, so the walk stops there.
  while (node->parent->right == node) node = node->parent;
  return IsRoot(node) ? nullptr : node->parent;
}

AvlNode *StartAfter(const FindResult &found) {
  switch (found.code) {
    case FindCode::kFound:
    case FindCode::kRightOf:
      return NextNode(found.node);
    case FindCode::kLeftOf:
      return found.node;
    case FindCode::kEmpty:
      break;
  }
  return nullptr;
}

AvlNode *FindStartAfter(AvlTree *tree, const void *key) { return StartAfter(FindNode(tree, key)); }

AvlNode *AllocNode(AvlTree *tree, void *element) {
  AvlNode *node;
  if (tree->free_count != 0) {
    ListEntry *link = tree->free_nodes.forward;
    Unlink(link);
    --tree->free_count;
    node = NodeFromLink(link);
    // A pooled node keeps its old links and balance until now.
    node->left = nullptr;
    node->right = nullptr;
    node->flags = 0;
    node->link.forward = nullptr;
    node->link.backward = nullptr;
    node->element = nullptr;
  } else {
    node = static_cast<AvlNode *>(Qcalloc(1, sizeof(AvlNode), 0));
    if (node == nullptr) return nullptr;
  }
  node->parent = node;
  LinkAtHead(&tree->nodes_in_use, &node->link);
  node->flags = QEL_AVL_NODE_IN_USE;
  ++tree->in_use_count;
  node->element = element;
  return node;
}

void FreeNode(AvlTree *tree, AvlNode *node) {
  Unlink(&node->link);
  --tree->in_use_count;
  if (tree->free_count >= tree->free_limit) {
    Qfree(node);
    return;
  }
  node->flags &= ~QEL_AVL_NODE_IN_USE;
  ++tree->free_count;
  LinkAtHead(&tree->free_nodes, &node->link);
}

void RotateUp(AvlTree *tree, AvlNode *x) {
  AvlNode *p = x->parent;
  const bool parent_was_root = IsRoot(p);
  AvlNode *g = p->parent;
  if (p->right == x) {
    p->right = x->left;
    if (x->left != nullptr) x->left->parent = p;
    x->left = p;
  } else {
    p->left = x->right;
    if (x->right != nullptr) x->right->parent = p;
    x->right = p;
  }
  p->parent = x;
  if (parent_was_root) {
    tree->root = x;
    x->parent = x;
  } else {
    if (g->left == p) {
      g->left = x;
    } else {
      g->right = x;
    }
    x->parent = g;
  }
}

int Rebalance(AvlTree *tree, AvlNode *n) {
  const int b = Balance(n);
  AvlNode *c = b > 0 ? n->right : n->left;
  const int cb = Balance(c);
  if (cb == b) {
    RotateUp(tree, c);
    SetBalance(n, 0);
    SetBalance(c, 0);
    return 1;
  }
  if (cb == -b) {
    AvlNode *g = b > 0 ? c->left : c->right;
    const int gb = Balance(g);
    RotateUp(tree, g);
    RotateUp(tree, g);
    SetBalance(n, gb == b ? -b : 0);
    SetBalance(c, gb == -b ? b : 0);
    SetBalance(g, 0);
    return 2;
  }
  // c is level: only a removal gets here, and the subtree keeps its height.
  RotateUp(tree, c);
  SetBalance(c, -b);
  return 3;
}

namespace {

// Lifts the new node's side up the tree; at most one rebalance ends it.
void RetraceInsert(AvlTree *tree, AvlNode *cur, AvlNode *child, int d) {
  while (Balance(cur) == 0) {
    SetBalance(cur, d);
    child = cur;
    cur = cur->parent;
    d = cur->right == child ? 1 : -1;
  }
  if (cur == child) return;  // went past the root
  if (Balance(cur) == -d) {
    SetBalance(cur, 0);
  } else {
    Rebalance(tree, cur);
  }
}

// p's subtree on side d has lost a level; walks up while heights keep shrinking.
void RetraceRemove(AvlTree *tree, AvlNode *p, int d) {
  for (;;) {
    const int b = Balance(p);
    if (b == 0) {
      SetBalance(p, -d);
      return;
    }
    if (b == d) {
      SetBalance(p, 0);
    } else {
      const int code = Rebalance(tree, p);
      p = p->parent;  // the top of the rotated subtree
      if (code == 3) return;
    }
    AvlNode *child = p;
    p = p->parent;
    if (p == child) return;  // went past the root
    d = p->right == child ? 1 : -1;
  }
}

}  // namespace

}  // namespace qel

using namespace qel;

QEL_API(AvlTree *) QCreateAvlTree(AvlCompareRoutine compare, uint32_t free_limit, void *context) {
  if (compare == nullptr) return nullptr;
  auto *tree = static_cast<AvlTree *>(Qcalloc(1, sizeof(AvlTree), 0));
  if (tree == nullptr) return nullptr;
  QInitializeCriticalSection(&tree->lock);
  if (tree->lock == nullptr) {
    // Every operation relies on the lock: a tree without one is not handed out.
    Qfree(tree);
    return nullptr;
  }
  InitList(&tree->nodes_in_use);
  InitList(&tree->free_nodes);
  InitList(&tree->enumerations);
  tree->free_limit = free_limit;
  tree->compare = compare;
  tree->context = context;
  tree->signature = kAvlTreeSignature;
  return tree;
}

QEL_API(int) QDestroyAvlTree(AvlTree *tree) {
  if (!IsValidTree(tree)) return 0;
  {
    TreeLock lock(tree);
    while (!ListIsEmpty(&tree->free_nodes)) {
      ListEntry *link = tree->free_nodes.forward;
      Unlink(link);
      --tree->free_count;
      Qfree(NodeFromLink(link));
    }
    while (!ListIsEmpty(&tree->nodes_in_use)) {
      ListEntry *link = tree->nodes_in_use.forward;
      Unlink(link);
      --tree->in_use_count;
      Qfree(NodeFromLink(link));
    }
    tree->root = nullptr;
    tree->signature = kAvlTreeFreedSignature;
  }
  QDeleteCriticalSection(&tree->lock);
  Qfree(tree);
  return 1;
}

QEL_API(int) QIsEmptyAvlTree(AvlTree *tree) {
  if (!IsValidTree(tree)) return 1;
  TreeLock lock(tree);
  return tree->root == nullptr ? 1 : 0;
}

QEL_API(void *) QLookupAvlTree(AvlTree *tree, const void *key) {
  if (!IsValidTree(tree)) return nullptr;
  TreeLock lock(tree);
  const FindResult found = FindNode(tree, key);
  return found.code == FindCode::kFound ? found.node->element : nullptr;
}

QEL_API(void *) QInsertAvlTree(AvlTree *tree, void *element) {
  if (!IsValidTree(tree)) return nullptr;
  TreeLock lock(tree);
  const FindResult found = FindNode(tree, element);
  if (found.code == FindCode::kFound) return found.node->element;
  AvlNode *node = AllocNode(tree, element);
  if (node == nullptr) return nullptr;
  if (found.code == FindCode::kEmpty) {
    tree->root = node;
    return element;
  }
  AvlNode *parent = found.node;
  int d;
  if (found.code == FindCode::kRightOf) {
    parent->right = node;
    d = 1;
  } else {
    parent->left = node;
    d = -1;
  }
  node->parent = parent;
  RetraceInsert(tree, parent, node, d);
  return element;
}

QEL_API(void *) QRemoveAvlTree(AvlTree *tree, const void *key) {
  if (!IsValidTree(tree)) return nullptr;
  TreeLock lock(tree);
  const FindResult found = FindNode(tree, key);
  if (found.code != FindCode::kFound) return nullptr;
  AvlNode *x = found.node;
  void *element = x->element;

  // Enumerations re-find their successor by key, so this must run while x is still in place.
  if (!ListIsEmpty(&tree->enumerations)) MoveEnumsOffNode(tree, x);

  // With two children, detach the neighbour on the taller side (predecessor at -1) instead.
  AvlNode *y = x;
  if (x->left != nullptr && x->right != nullptr) {
    y = Balance(x) == -1 ? Rightmost(x->left) : Leftmost(x->right);
  }

  if (IsRoot(y)) {
    AvlNode *new_root = x->right != nullptr ? x->right : x->left;
    tree->root = new_root;
    if (new_root != nullptr) new_root->parent = new_root;
    FreeNode(tree, x);
    return element;
  }

  AvlNode *child = y->left != nullptr ? y->left : y->right;
  AvlNode *p = y->parent;
  int d;
  if (p->right == y) {
    p->right = child;
    d = 1;
  } else {
    p->left = child;
    d = -1;
  }
  if (child != nullptr) child->parent = p;
  // x stays linked in the tree while the heights are repaired (it may be p, and it may be rotated);
  // y then takes over whatever links x has at the end.
  RetraceRemove(tree, p, d);

  if (y != x) {
    if (IsRoot(x)) {
      tree->root = y;
      y->parent = y;
    } else {
      AvlNode *xp = x->parent;
      if (xp->left == x) {
        xp->left = y;
      } else {
        xp->right = y;
      }
      y->parent = xp;
    }
    y->left = x->left;
    if (y->left != nullptr) y->left->parent = y;
    y->right = x->right;
    if (y->right != nullptr) y->right->parent = y;
    SetBalance(y, Balance(x));
  }
  FreeNode(tree, x);
  return element;
}
