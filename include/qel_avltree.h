/* AVL tree of caller-owned elements, its ordered enumeration and its statistics.
 *
 * The tree stores opaque element pointers ordered by a comparison routine given at creation; each
 * element is present once. The tree never looks inside an element: it only hands elements to the
 * comparison and filter routines.
 *
 * Results: QCreateAvlTree and the element-returning calls give NULL on failure; the others return 1
 * or 0 (QIsEmptyAvlTree returns 1 for an invalid tree). An invalid tree is NULL, an address not
 * aligned for the tree's record or whose record cannot be read (unmapped, no-access or guard memory:
 * the library probes it without faulting before it reads a field), or a header whose signature is
 * not QEL_AVL_TREE_SIGNATURE (another family's record, a destroyed tree); an invalid enumeration
 * handle likewise, with QEL_AVL_ENUM_SIGNATURE. Every export refuses them with its failure value and
 * changes nothing; so too a variable or buffer it would write that cannot be written (tested
 * before anything moves). The family sets no last-error value of its own (a failed allocation may
 * leave the runtime's).
 *
 * Comparison: every search calls compare(tree, key, stored element), the key second and the
 * element already in the tree third. QInsertAvlTree searches with the new element as the key, so
 * the new element is always the second argument and the tree's element the third; QLookupAvlTree
 * and QRemoveAvlTree pass their key there, the enumeration its start key or its current element.
 *
 * Free limit: removed nodes (28 bytes each, plus the heap's own overhead) are pooled, up to the free
 * limit, and reused by later insertions before the heap is asked. A node from the pool costs a few
 * list-pointer writes; one from the heap costs an allocation on insertion and a release on removal,
 * which can cost more than the rest of the operation in a small tree. Choose about the number of
 * elements that leave and come back within a short while (the largest burst of removals that
 * insertions follow), 0 for a tree that is filled once and then only read or emptied; the pool never
 * holds more memory than the limit times a node, and QDestroyAvlTree releases it.
 *
 * Thread safety: every function but QGetInfoAvlTree holds the tree's re-entrant lock for its whole
 * duration, so one tree, and its enumeration handles, may be used by the threads of one process at
 * once: enumerations may step on one thread while others insert and remove. The comparison and
 * filter routines run with the lock held and must not insert into or remove from the same tree.
 * QGetInfoAvlTree takes no lock and reads single words, so its counts may be a moment old. A tree
 * must not be destroyed while another thread uses it or while enumerations are open on it, and an
 * enumeration handle must not be closed while another thread uses that handle. */
#ifndef QEL_AVLTREE_H
#define QEL_AVLTREE_H

#include "qel_base.h"
#include "qel_list.h"
#include "qel_locks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_AVL_TREE_SIGNATURE 0x76909875u
#define QEL_AVL_ENUM_SIGNATURE 0x5AE21054u

/* AvlNode.flags: bits 0-2 hold the balance (height of right minus left) as a 3-bit two's-complement
 * number (-1 is 111); bit 3 is set while the node holds an element. */
#define QEL_AVL_BALANCE_MASK 0x7u
#define QEL_AVL_NODE_IN_USE 0x8u

/* AvlFindOptions.flags. */
#define QEL_AVL_FIND_START_KEY 0x1u /* begin at start_key (inclusive) */
#define QEL_AVL_FIND_FILTER 0x2u    /* report only what the filter routine accepts */
#define QEL_AVL_FIND_OPTIONS_SIZE 24u
#define QEL_AVL_FIND_OPTIONS_VERSION 1u

/* QGetInfoAvlTree classes. */
#define QEL_AVL_INFO_CONFIG 1u /* AvlTreeConfig, exactly 12 bytes */
#define QEL_AVL_INFO_STATS 2u  /* AvlTreeStats, exactly 12 bytes */
#define QEL_AVL_INFO_BOTH 3u   /* AvlTreeConfig then AvlTreeStats, exactly 24 bytes */

struct AvlTree;

/* (tree, key, stored element): exactly -1 when the key sorts before the element, exactly +1 when
 * after; any other value means equal. */
typedef int32_t(QEL_CALLBACK *AvlCompareRoutine)(struct AvlTree *tree, const void *key,
                                                 const void *element);

/* (tree, element, argument): 0 report the element, -1 end the enumeration, any other value skip. */
typedef int32_t(QEL_CALLBACK *AvlFilterRoutine)(struct AvlTree *tree, void *element, void *argument);

typedef struct AvlNode {
  struct AvlNode *parent; /* the root's parent is the root itself */
  struct AvlNode *left;
  struct AvlNode *right;
  uint32_t flags;  /* balance in bits 0-2, QEL_AVL_NODE_IN_USE */
  ListEntry link;  /* in the tree's in-use list or in its free list */
  void *element;
} AvlNode;

typedef struct AvlTree {
  uint32_t signature; /* QEL_AVL_TREE_SIGNATURE while the tree exists */
  AvlNode *root;      /* NULL when empty */
  ListEntry nodes_in_use; /* newest first */
  ListEntry free_nodes;   /* pool of released nodes, most recently released first */
  ListEntry enumerations; /* open AvlEnum handles, newest first */
  uint32_t in_use_count;  /* number of elements */
  uint32_t free_count;    /* nodes in the pool */
  uint32_t free_limit;    /* most nodes the pool keeps */
  AvlCompareRoutine compare;
  void *context; /* the caller's, readable through QGetInfoAvlTree */
  QelLockHandle lock;
} AvlTree;

typedef struct AvlEnum {
  uint32_t signature; /* QEL_AVL_ENUM_SIGNATURE */
  AvlTree *tree;
  ListEntry link; /* in tree->enumerations */
  AvlFilterRoutine filter; /* NULL without a filter */
  void *filter_argument;
  AvlNode *current; /* node of the element last reported (or about to be, when pending) */
  uint32_t pending; /* 1: a removal already moved the handle on; the next step reports that move */
  uint32_t pending_result; /* outcome of that move: 1 an element was found, 0 none */
} AvlEnum;

typedef struct AvlFindOptions {
  uint32_t size;    /* QEL_AVL_FIND_OPTIONS_SIZE */
  uint32_t flags;   /* QEL_AVL_FIND_START_KEY, QEL_AVL_FIND_FILTER; other bits ignored */
  uint32_t version; /* QEL_AVL_FIND_OPTIONS_VERSION */
  AvlFilterRoutine filter; /* required with QEL_AVL_FIND_FILTER */
  void *filter_argument;
  const void *start_key; /* any value the comparison routine accepts, NULL included */
} AvlFindOptions;

typedef struct AvlTreeConfig {
  uint32_t free_limit;
  AvlCompareRoutine compare;
  void *context;
} AvlTreeConfig;

typedef struct AvlTreeStats {
  uint32_t in_use_count;
  uint32_t free_count;
  uint32_t reserved; /* always 0xFFFFFFFF */
} AvlTreeStats;

QEL_STATIC_ASSERT(sizeof(AvlNode) == 28, "AvlNode layout");
QEL_STATIC_ASSERT(offsetof(AvlNode, flags) == 12 && offsetof(AvlNode, link) == 16 &&
                      offsetof(AvlNode, element) == 24,
                  "AvlNode layout");
QEL_STATIC_ASSERT(sizeof(AvlTree) == 56, "AvlTree layout");
QEL_STATIC_ASSERT(offsetof(AvlTree, root) == 4 && offsetof(AvlTree, nodes_in_use) == 8 &&
                      offsetof(AvlTree, free_nodes) == 16 && offsetof(AvlTree, enumerations) == 24 &&
                      offsetof(AvlTree, in_use_count) == 32 && offsetof(AvlTree, free_count) == 36 &&
                      offsetof(AvlTree, free_limit) == 40 && offsetof(AvlTree, compare) == 44 &&
                      offsetof(AvlTree, context) == 48 && offsetof(AvlTree, lock) == 52,
                  "AvlTree layout");
QEL_STATIC_ASSERT(sizeof(AvlEnum) == 36, "AvlEnum layout");
QEL_STATIC_ASSERT(offsetof(AvlEnum, tree) == 4 && offsetof(AvlEnum, link) == 8 &&
                      offsetof(AvlEnum, filter) == 16 && offsetof(AvlEnum, filter_argument) == 20 &&
                      offsetof(AvlEnum, current) == 24 && offsetof(AvlEnum, pending) == 28 &&
                      offsetof(AvlEnum, pending_result) == 32,
                  "AvlEnum layout");
QEL_STATIC_ASSERT(sizeof(AvlFindOptions) == 24, "AvlFindOptions layout");
QEL_STATIC_ASSERT(offsetof(AvlFindOptions, flags) == 4 && offsetof(AvlFindOptions, version) == 8 &&
                      offsetof(AvlFindOptions, filter) == 12 &&
                      offsetof(AvlFindOptions, filter_argument) == 16 &&
                      offsetof(AvlFindOptions, start_key) == 20,
                  "AvlFindOptions layout");
QEL_STATIC_ASSERT(sizeof(AvlTreeConfig) == 12 && offsetof(AvlTreeConfig, compare) == 4 &&
                      offsetof(AvlTreeConfig, context) == 8,
                  "AvlTreeConfig layout");
QEL_STATIC_ASSERT(sizeof(AvlTreeStats) == 12 && offsetof(AvlTreeStats, free_count) == 4 &&
                      offsetof(AvlTreeStats, reserved) == 8,
                  "AvlTreeStats layout");

#ifdef __cplusplus
}
#endif

/* NULL when compare is not in executable memory (NULL included) or memory (header or lock) is
 * short. */
QEL_API(AvlTree *) QCreateAvlTree(AvlCompareRoutine compare, uint32_t free_limit, void *context);
/* Releases the nodes, the lock and the header; neither the elements nor open enumerations. */
QEL_API(int) QDestroyAvlTree(AvlTree *tree);
QEL_API(int) QIsEmptyAvlTree(AvlTree *tree);
QEL_API(void *) QLookupAvlTree(AvlTree *tree, const void *key);
/* The stored element when an equal one is present (nothing inserted), the new element once
 * inserted, NULL for an invalid tree or no memory. */
QEL_API(void *) QInsertAvlTree(AvlTree *tree, void *element);
/* The removed element, or NULL when none equals the key. */
QEL_API(void *) QRemoveAvlTree(AvlTree *tree, const void *key);

/* options may be NULL (all elements, no filter); options that cannot be read, or whose filter
 * routine (under QEL_AVL_FIND_FILTER) is not in executable memory, are refused. 1 with *handle and
 * *element written; 0 when nothing is to be reported or on failure, both variables untouched and no
 * handle left behind.
 * A handle stays open at the end of the walk: the caller always closes it. */
QEL_API(int) QFindFirstAvlTree(AvlTree *tree, const AvlFindOptions *options, AvlEnum **handle,
                               void **element);
QEL_API(int) QFindNextAvlTree(AvlEnum *handle, void **element);
QEL_API(int) QFindCloseAvlTree(AvlEnum *handle);
/* Lock-free; see the QEL_AVL_INFO_ classes for the exact buffer sizes. 0 for another class or
 * size, and for a buffer that cannot be written for that size. */
QEL_API(int) QGetInfoAvlTree(AvlTree *tree, uint32_t info_class, void *buffer, uint32_t size);

#endif /* QEL_AVLTREE_H */
