// AVL tree enumeration handles and the lock-free configuration and statistics query.
//
// A handle keeps only its current node between calls, which is always in the tree: a removal moves
// on the handles standing on the node it removes before the node goes away. A step takes the
// current node's in-order successor when the tree has not changed since the handle's last move, and
// searches for it by the current element otherwise.
#include <cstring>

#include "containers/avl_internal.h"
#include "qel_memory.h"

namespace qel {

bool CheckFindOptions(const AvlFindOptions *options) {
  if (options == nullptr) return true;
  if (options->size != QEL_AVL_FIND_OPTIONS_SIZE) return false;
  if (options->version != QEL_AVL_FIND_OPTIONS_VERSION) return false;
  // A start key needs no filter routine: the routine is only read under the filter flag. It is
  // called under the lock at every step, so one that is not code (NULL included) is refused here.
  if ((options->flags & QEL_AVL_FIND_FILTER) != 0 &&
      !IsExecutableMemory(reinterpret_cast<const void *>(options->filter))) {
    return false;
  }
  return true;
}

namespace {

// The first node after the handle's current one. While the tree's shape is as it was at the
// handle's last move, that is the in-order successor through the parent links; after any change it
// is searched for by the current element, as from a fresh start.
AvlNode *StepFrom(AvlEnum *handle) {
  AvlTree *tree = handle->tree;
  AvlEnumRecord *record = RecordOf(handle);
  const uint64_t modifications = RecordOf(tree)->modifications;
  AvlNode *next = record->seen_modifications == modifications
                      ? NextNode(handle->current)
                      : FindStartAfter(tree, handle->current->element);
  record->seen_modifications = modifications;
  return next;
}

}  // namespace

uint32_t AdvanceEnum(AvlEnum *handle) {
  AvlTree *tree = handle->tree;
  // No current node: a removal took the last element from under the handle.
  if (handle->current == nullptr) return 0;
  for (;;) {
    AvlNode *next = StepFrom(handle);
    if (next == nullptr) return 0;
    handle->current = next;
    if (handle->filter == nullptr) return 1;
    const int32_t verdict = handle->filter(tree, next->element, handle->filter_argument);
    if (verdict == 0) return 1;
    if (verdict == -1) return 0;  // the handle stays on the element that ended the walk
  }
}

int CloseEnum(AvlEnum *handle) {
  ListEntry *head = &handle->tree->enumerations;
  for (ListEntry *link = head->forward; link != head; link = link->forward) {
    if (link == &handle->link) {
      Unlink(link);
      handle->signature = kAvlEnumFreedSignature;
      Qfree(handle);
      return 1;
    }
  }
  return 0;
}

void MoveEnumsOffNode(AvlTree *tree, AvlNode *node) {
  ListEntry *head = &tree->enumerations;
  for (ListEntry *link = head->forward; link != head; link = link->forward) {
    AvlEnum *handle = EnumFromLink(link);
    if (handle->current != node) continue;
    handle->pending_result = AdvanceEnum(handle);
    handle->pending = 1;
    // Nothing followed: forget the node, which is about to be freed or pooled and reused. Left in
    // place, a later removal of the reused node would wake the finished handle up again.
    if (handle->current == node) handle->current = nullptr;
  }
}

namespace {

// The exact buffer size of each information class; 0 for a class that does not exist.
constexpr uint32_t InfoClassSize(uint32_t info_class) {
  switch (info_class) {
    case QEL_AVL_INFO_CONFIG: return sizeof(AvlTreeConfig);
    case QEL_AVL_INFO_STATS: return sizeof(AvlTreeStats);
    case QEL_AVL_INFO_BOTH: return sizeof(AvlTreeConfig) + sizeof(AvlTreeStats);
    default: return 0;
  }
}

// Fills a buffer of InfoClassSize(info_class) bytes for a class that exists.
void FillInfo(const AvlTree *tree, uint32_t info_class, void *buffer) {
  switch (info_class) {
    case QEL_AVL_INFO_CONFIG: {
      const AvlTreeConfig config = {tree->free_limit, tree->compare, tree->context};
      std::memcpy(buffer, &config, sizeof config);
      return;
    }
    case QEL_AVL_INFO_STATS: {
      // Single-word reads without the lock: each count may be a moment old.
      const AvlTreeStats stats = {__atomic_load_n(&tree->in_use_count, __ATOMIC_RELAXED),
                                  __atomic_load_n(&tree->free_count, __ATOMIC_RELAXED),
                                  0xFFFFFFFFu};
      std::memcpy(buffer, &stats, sizeof stats);
      return;
    }
    case QEL_AVL_INFO_BOTH: {
      auto *bytes = static_cast<unsigned char *>(buffer);
      FillInfo(tree, QEL_AVL_INFO_CONFIG, bytes);
      FillInfo(tree, QEL_AVL_INFO_STATS, bytes + sizeof(AvlTreeConfig));
      return;
    }
  }
}

// A handle is only trusted as far as its tree once its own record checks out, and its tree is
// probed as any caller's tree (a tree destroyed under an open handle is refused, not read); the
// tree's lock is then taken and the handle looked at again under it.
AvlTree *TreeOfHandle(const AvlEnum *handle) {
  if (!IsEnumArgument(handle) || !IsTreeArgument(handle->tree)) return nullptr;
  return handle->tree;
}

}  // namespace

}  // namespace qel

using namespace qel;

QEL_API(int) QFindFirstAvlTree(AvlTree *tree, const AvlFindOptions *options, AvlEnum **handle_var,
                               void **element_var) {
  // Both variables are written only on success, but proved writable before anything is made.
  if (!IsTreeArgument(tree) || !IsWritableOutput(handle_var) || !IsWritableOutput(element_var)) {
    return 0;
  }
  // The caller's options are read once, after the probe: what was checked is what is used.
  AvlFindOptions given{};  // no start key, no filter
  if (options != nullptr) {
    if (!IsReadableRecord(options)) return 0;
    given = *options;
  }
  if (!CheckFindOptions(options != nullptr ? &given : nullptr)) return 0;
  const uint32_t flags = given.flags;
  TreeLock lock(tree);
  if (tree->root == nullptr) return 0;

  AvlNode *start;
  if ((flags & QEL_AVL_FIND_START_KEY) != 0) {
    const FindResult found = FindNode(tree, given.start_key);
    start = found.code == FindCode::kFound ? found.node : StartAfter(found);
    if (start == nullptr) return 0;
  } else {
    start = Leftmost(tree->root);
  }

  auto *record = static_cast<AvlEnumRecord *>(Qcalloc(1, sizeof(AvlEnumRecord), 0));
  if (record == nullptr) return 0;
  record->seen_modifications = RecordOf(tree)->modifications;
  AvlEnum *handle = &record->handle;
  handle->signature = kAvlEnumSignature;
  handle->tree = tree;
  handle->current = start;
  handle->pending = 0;
  LinkAtHead(&tree->enumerations, &handle->link);

  if ((flags & QEL_AVL_FIND_FILTER) != 0) {
    handle->filter = given.filter;
    handle->filter_argument = given.filter_argument;
    const int32_t verdict = handle->filter(tree, start->element, handle->filter_argument);
    if (verdict == -1 || (verdict != 0 && AdvanceEnum(handle) == 0)) {
      CloseEnum(handle);
      return 0;
    }
  }
  *handle_var = handle;
  *element_var = handle->current->element;
  return 1;
}

QEL_API(int) QFindNextAvlTree(AvlEnum *handle, void **element_var) {
  AvlTree *tree = TreeOfHandle(handle);
  // Proved writable before the step: a refused call must not move the handle.
  if (tree == nullptr || !IsWritableOutput(element_var)) return 0;
  TreeLock lock(tree);
  if (!IsValidEnum(handle)) return 0;
  const uint32_t result = handle->pending != 0 ? handle->pending_result : AdvanceEnum(handle);
  if (result == 1) {
    *element_var = handle->current->element;
    handle->pending = 0;
  }
  return static_cast<int>(result);
}

QEL_API(int) QFindCloseAvlTree(AvlEnum *handle) {
  AvlTree *tree = TreeOfHandle(handle);
  if (tree == nullptr) return 0;
  TreeLock lock(tree);
  if (!IsValidEnum(handle)) return 0;
  return CloseEnum(handle);
}

QEL_API(int) QGetInfoAvlTree(AvlTree *tree, uint32_t info_class, void *buffer, uint32_t size) {
  if (!IsTreeArgument(tree)) return 0;
  // The class and its exact size first: only then is it known how much of the buffer is written.
  const uint32_t needed = InfoClassSize(info_class);
  if (needed == 0 || size != needed || !IsWritableMemory(buffer, needed)) return 0;
  FillInfo(tree, info_class, buffer);
  return 1;
}
