// AVL tree: the locked exports (create, destroy, look-up, insertion, removal). The node algorithms
// they call are in avl_algorithms.cpp.
#include "containers/avl_internal.h"
#include "qel_memory.h"

namespace qel {

void *InsertWhereFound(AvlTree *tree, const FindResult &where, void *element) {
  AvlNode *node = AllocNode(tree, element);
  if (node == nullptr) return nullptr;
  LinkNode(tree, where, node);
  ++RecordOf(tree)->modifications;
  return element;
}

}  // namespace qel

using namespace qel;

QEL_API(AvlTree *) QCreateAvlTree(AvlCompareRoutine compare, uint32_t free_limit, void *context) {
  // The routine is called under the lock at every level of every search: one that is not code
  // (NULL included) would fault there, long after this call.
  if (!IsExecutableMemory(reinterpret_cast<const void *>(compare))) return nullptr;
  auto *record = static_cast<AvlTreeRecord *>(Qcalloc(1, sizeof(AvlTreeRecord), 0));
  if (record == nullptr) return nullptr;
  AvlTree *tree = &record->header;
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
  if (!IsTreeArgument(tree)) return 0;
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
  if (!IsTreeArgument(tree)) return 1;
  TreeLock lock(tree);
  return tree->root == nullptr ? 1 : 0;
}

QEL_API(void *) QLookupAvlTree(AvlTree *tree, const void *key) {
  if (!IsTreeArgument(tree)) return nullptr;
  TreeLock lock(tree);
  const FindResult found = FindNode(tree, key);
  return found.code == FindCode::kFound ? found.node->element : nullptr;
}

QEL_API(void *) QInsertAvlTree(AvlTree *tree, void *element) {
  if (!IsTreeArgument(tree)) return nullptr;
  TreeLock lock(tree);
  const FindResult found = FindNode(tree, element);
  if (found.code == FindCode::kFound) return found.node->element;
  return InsertWhereFound(tree, found, element);
}

QEL_API(void *) QRemoveAvlTree(AvlTree *tree, const void *key) {
  if (!IsTreeArgument(tree)) return nullptr;
  TreeLock lock(tree);
  const FindResult found = FindNode(tree, key);
  if (found.code != FindCode::kFound) return nullptr;
  AvlNode *x = found.node;
  void *element = x->element;
  // Enumerations standing on x move on while x is still in place.
  if (!ListIsEmpty(&tree->enumerations)) MoveEnumsOffNode(tree, x);
  UnlinkNode(tree, x);
  ++RecordOf(tree)->modifications;
  FreeNode(tree, x);
  return element;
}
