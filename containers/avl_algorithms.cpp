// AVL node algorithms, free of the tree's lock (see avl_algorithms.h).
#include "containers/avl_algorithms.h"

#include "qel_memory.h"

namespace qel {

namespace {

// An element is the caller's and may be no address at all (small integers are fine), so the descent
// never loads from one; it only asks for its cache line early where a prefetch instruction exists,
// which cannot fault. The node words it loads early are the tree's own.
//
// The prefetch instruction (SSE) is not part of the processors the library is built for, so the
// prefetching descent is compiled for SSE on its own and chosen by the processor's features.
const bool kCanPrefetch = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse") != 0;
}();

// Below this many nodes (with their elements, about the second-level cache) the tree stays in the
// cache, and looking ahead costs more instructions than it saves misses.
constexpr uint32_t kLookAheadFrom = 4096;

enum class LookAhead { kNone, kTouch, kPrefetch };

// Issues the load of a node word and drops the value (a volatile read the compiler must keep): the
// next level's cache miss then overlaps the comparison at this one.
inline void TouchNodeWord(void *const *word) {
  (void)*static_cast<void *const volatile *>(word);
}

// One level's look-ahead in a large tree, where each level costs a miss on the node and another on
// its element, one after the other. Touching: the children's node lines are loaded before the
// comparison, so the next node is there when the comparison has decided. Prefetching: the
// children's elements (whose addresses the children's lines hold, asked for a level earlier) and
// the grandchildren's lines are asked for, so both misses of the next level overlap this one.
template <LookAhead kHow>
[[gnu::always_inline]] inline void LookAheadFrom(const AvlNode *node) {
  if constexpr (kHow == LookAhead::kNone) return;
  const AvlNode *const left = node->left != nullptr ? node->left : node;
  const AvlNode *const right = node->right != nullptr ? node->right : node;
  if constexpr (kHow == LookAhead::kPrefetch) {
    __builtin_prefetch(left->element);
    __builtin_prefetch(right->element);
    __builtin_prefetch(left->left);
    __builtin_prefetch(left->right);
    __builtin_prefetch(right->left);
    __builtin_prefetch(right->right);
  } else {
    TouchNodeWord(&left->element);
    TouchNodeWord(&right->element);
  }
}

template <LookAhead kHow>
[[gnu::always_inline]] inline FindResult Descend(AvlTree *tree, AvlNode *node, const void *key) {
  const AvlCompareRoutine compare = tree->compare;
  for (;;) {
    LookAheadFrom<kHow>(node);
    const uint32_t result = static_cast<uint32_t>(compare(tree, key, node->element));
    // -1 and +1 map to 0 and 2, every other answer (equal) to an odd or large value. The side is
    // then picked by a conditional move rather than a branch that random keys mispredict half the
    // time.
    if (__builtin_expect(((result + 1) & ~2u) != 0, 0)) return {FindCode::kFound, node};
    AvlNode *const next = result == 1 ? node->right : node->left;
    if (next == nullptr) return {result == 1 ? FindCode::kRightOf : FindCode::kLeftOf, node};
    node = next;
  }
}

FindResult DescendSmall(AvlTree *tree, AvlNode *root, const void *key) {
  return Descend<LookAhead::kNone>(tree, root, key);
}

FindResult DescendTouching(AvlTree *tree, AvlNode *root, const void *key) {
  return Descend<LookAhead::kTouch>(tree, root, key);
}

[[gnu::target("sse")]] FindResult DescendPrefetching(AvlTree *tree, AvlNode *root,
                                                     const void *key) {
  return Descend<LookAhead::kPrefetch>(tree, root, key);
}

}  // namespace

FindResult FindNode(AvlTree *tree, const void *key) {
  AvlNode *root = tree->root;
  if (root == nullptr) return {FindCode::kEmpty, nullptr};
  if (tree->in_use_count < kLookAheadFrom) return DescendSmall(tree, root, key);
  return kCanPrefetch ? DescendPrefetching(tree, root, key) : DescendTouching(tree, root, key);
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
  } else {
    node = static_cast<AvlNode *>(Qcalloc(1, sizeof(AvlNode), 0));
    if (node == nullptr) return nullptr;
  }
  // Every field is written, so a pooled node keeps nothing of its old links and balance.
  node->parent = node;
  node->left = nullptr;
  node->right = nullptr;
  node->flags = QEL_AVL_NODE_IN_USE;
  LinkAtHead(&tree->nodes_in_use, &node->link);
  node->element = element;
  ++tree->in_use_count;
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

void LinkNode(AvlTree *tree, const FindResult &where, AvlNode *node) {
  if (where.code == FindCode::kEmpty) {
    tree->root = node;
    return;
  }
  AvlNode *parent = where.node;
  int d;
  if (where.code == FindCode::kRightOf) {
    parent->right = node;
    d = 1;
  } else {
    parent->left = node;
    d = -1;
  }
  node->parent = parent;
  RetraceInsert(tree, parent, node, d);
}

void UnlinkNode(AvlTree *tree, AvlNode *x) {
  // With two children, detach the neighbour on the taller side (predecessor at -1) instead.
  AvlNode *y = x;
  if (x->left != nullptr && x->right != nullptr) {
    y = Balance(x) == -1 ? Rightmost(x->left) : Leftmost(x->right);
  }

  if (IsRoot(y)) {
    AvlNode *new_root = x->right != nullptr ? x->right : x->left;
    tree->root = new_root;
    if (new_root != nullptr) new_root->parent = new_root;
    return;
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

  if (y == x) return;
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

namespace {

struct Verifier {
  AvlTree *tree;
  uint32_t limit;  // more nodes than the in-use count: a cycle, or a wrong count
  TreeCheck check{nullptr, nullptr, 0, 0};
  const AvlNode *previous = nullptr;

  // Height of the subtree, or -1 after a fault.
  int Walk(const AvlNode *node, const AvlNode *parent) {
    if (node == nullptr) return 0;
    if (check.nodes >= limit) return Fail("more nodes than the in-use count (a cycle?)", node);
    if (node->parent != parent) return Fail("parent link does not match", node);
    if ((node->flags & ~0xFu) != 0) return Fail("flag bits above bit 3 are set", node);
    if ((node->flags & QEL_AVL_NODE_IN_USE) == 0) return Fail("tree node without the in-use bit", node);
    const uint32_t bits = node->flags & QEL_AVL_BALANCE_MASK;
    if (bits != 0 && bits != 1 && bits != 7) return Fail("balance bits outside -1..+1", node);
    const int left = Walk(node->left, node);
    if (left < 0) return -1;
    ++check.nodes;
    if (previous != nullptr && (tree->compare(tree, previous->element, node->element) != -1 ||
                                tree->compare(tree, node->element, previous->element) != 1)) {
      return Fail("elements out of order", node);
    }
    previous = node;
    const int right = Walk(node->right, node);
    if (right < 0) return -1;
    if (Balance(node) != right - left) return Fail("balance differs from the heights", node);
    return 1 + (left > right ? left : right);
  }

  int Fail(const char *what, const AvlNode *node) {
    if (check.fault == nullptr) {
      check.fault = what;
      check.at = node;
    }
    return -1;
  }
};

// Length of a list, or limit + 1 when its links are broken or it is longer than limit.
uint32_t ListLength(ListEntry *head, uint32_t limit, bool in_use_bit) {
  uint32_t length = 0;
  ListEntry *previous = head;
  for (ListEntry *link = head->forward; link != head; link = link->forward) {
    if (link == nullptr || link->backward != previous || length == limit) return limit + 1;
    if (((NodeFromLink(link)->flags & QEL_AVL_NODE_IN_USE) != 0) != in_use_bit) return limit + 1;
    ++length;
    previous = link;
  }
  return head->backward == previous ? length : limit + 1;
}

}  // namespace

TreeCheck VerifyTree(AvlTree *tree) {
  Verifier verifier{tree, tree->in_use_count};
  AvlNode *root = tree->root;
  if (root != nullptr && !IsRoot(root)) {
    verifier.Fail("the root is not its own parent", root);
    return verifier.check;
  }
  const int height = verifier.Walk(root, root);
  if (height < 0) return verifier.check;
  verifier.check.height = height;
  if (verifier.check.nodes != tree->in_use_count) {
    verifier.Fail("the in-use count differs from the nodes in the tree", root);
    return verifier.check;
  }
  // The sparsest AVL tree of height h has F(h+2) - 1 nodes (F the Fibonacci numbers): fewer nodes
  // than that for the height found means the balance was not kept.
  uint64_t sparsest = 0, below = 0;  // for heights h and h - 1
  for (int h = 1; h <= height; ++h) {
    const uint64_t next = sparsest + below + 1;
    below = sparsest;
    sparsest = next;
  }
  if (verifier.check.nodes < sparsest) {
    verifier.Fail("height above the AVL bound", root);
    return verifier.check;
  }
  if (ListLength(&tree->nodes_in_use, tree->in_use_count, true) != tree->in_use_count) {
    verifier.Fail("the in-use list is broken, holds a pooled node or differs from its count", root);
    return verifier.check;
  }
  if (tree->free_count > tree->free_limit) {
    verifier.Fail("the pool is above its limit", root);
    return verifier.check;
  }
  if (ListLength(&tree->free_nodes, tree->free_count, false) != tree->free_count) {
    verifier.Fail("the free list is broken, holds a node in use or differs from its count", root);
  }
  return verifier.check;
}

}  // namespace qel
