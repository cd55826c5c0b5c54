/* Dictionary: an ordered map from caller-owned keys to caller-owned values, built on the AVL tree.
 *
 * The dictionary stores one small entry per key, ordered by the caller's key comparison, and reports
 * container status values. QCreateDictionary answers StatusFailure for a NULL argument where every
 * other operation answers StatusInvalidParameter. A dictionary (and a find record) is probed before
 * any field is read: NULL, memory that cannot be read (unmapped, no-access, guard), an address not
 * aligned for the record, another family's record, a destroyed dictionary and a copy of a record
 * (its tree is not the one QCreateDictionary made for it) are refused like a NULL one, and nothing
 * changes. So is a variable the call would write that cannot be written (tested before anything
 * changes, also where it is written only in some outcomes). The family sets no last-error value of
 * its own.
 *
 * Comparison: the routine is called as compare(first key, second key, context), the first key
 * being the one the call was given (for QInsertDictionary the new key, for QFindDictionary and
 * QRemoveDictionary the key looked for) and the second the key of an entry already stored. Its tree
 * pools up to 10 released entries' nodes (see qel_avltree.h on the free limit).
 *
 * Thread safety: insertion, look-up, removal and each enumeration step are atomic with respect to
 * other threads using the same dictionary: the tree's re-entrant lock is held from the search to
 * the last use of the entry. The key comparison and the key filter run with that lock held and must
 * not use the same dictionary. Entries may be added and removed while an enumeration is open on
 * another thread; close every enumeration before destroying the dictionary, and destroy it only
 * when no other thread uses it. A find record must not be closed while another thread steps it.
 * Keys and values are never touched. */
#ifndef QEL_DICTIONARY_H
#define QEL_DICTIONARY_H

#include "qel_avltree.h"
#include "qel_base.h"
#include "qel_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* (first key, second key, context): -1 when the first sorts before the second, +1 when after; any
 * other value means equal. */
typedef int32_t(QEL_CALLBACK *DictionaryCompareRoutine)(const void *first_key, const void *second_key,
                                                        void *context);
/* (key, argument): 0 report the entry, -1 end the enumeration, any other value skip the entry. */
typedef int32_t(QEL_CALLBACK *DictionaryFilterRoutine)(const void *key, void *argument);

/* The dictionary's record. compare and context follow each other: the tree's context is the
 * address of compare, so the two form the pair the tree's comparison adapter reads. */
typedef struct Dictionary {
  AvlTree *tree;
  DictionaryCompareRoutine compare;
  void *context;
} Dictionary;

/* One per key, owned by the dictionary; the tree's elements. */
typedef struct DictionaryEntry {
  void *key; /* the pointer first inserted for this key */
  void *value;
} DictionaryEntry;

/* An open enumeration, handed out by QFindFirstDictionary. filter and filter_argument form the pair
 * the enumeration's filter adapter receives. */
typedef struct DictionaryFind {
  AvlEnum *enumeration;
  DictionaryFilterRoutine filter; /* NULL: every entry */
  void *filter_argument;
} DictionaryFind;

/* The caller's filter for QFindFirstDictionary. */
typedef struct DictionaryFilter {
  uint32_t reserved; /* not read */
  DictionaryFilterRoutine filter;
  void *argument;
} DictionaryFilter;

QEL_STATIC_ASSERT(sizeof(Dictionary) == 12 && offsetof(Dictionary, tree) == 0 &&
                      offsetof(Dictionary, compare) == 4 && offsetof(Dictionary, context) == 8,
                  "Dictionary layout");
QEL_STATIC_ASSERT(sizeof(DictionaryEntry) == 8 && offsetof(DictionaryEntry, key) == 0 &&
                      offsetof(DictionaryEntry, value) == 4,
                  "DictionaryEntry layout");
QEL_STATIC_ASSERT(sizeof(DictionaryFind) == 12 && offsetof(DictionaryFind, enumeration) == 0 &&
                      offsetof(DictionaryFind, filter) == 4 &&
                      offsetof(DictionaryFind, filter_argument) == 8,
                  "DictionaryFind layout");
QEL_STATIC_ASSERT(sizeof(DictionaryFilter) == 12 && offsetof(DictionaryFilter, reserved) == 0 &&
                      offsetof(DictionaryFilter, filter) == 4 &&
                      offsetof(DictionaryFilter, argument) == 8,
                  "DictionaryFilter layout");

#ifdef __cplusplus
}
#endif

/* StatusSuccess and *dictionary set; StatusFailure for a compare routine that is not in executable
 * memory (NULL included), a variable that cannot be written (NULL included) or when the tree cannot
 * be made; StatusNoMemory when the record cannot be allocated. */
QEL_API(QelStatus) QCreateDictionary(DictionaryCompareRoutine compare, void *context,
                                     Dictionary **dictionary);
/* Releases the entries, the tree and the record. */
QEL_API(QelStatus) QDestroyDictionary(Dictionary *dictionary);
/* StatusSuccess for a new key (*old_value untouched); StatusAlreadyPresent when the key was present:
 * *old_value receives the value it had and the new value is stored (the stored key stays the one
 * first inserted). */
QEL_API(QelStatus) QInsertDictionary(Dictionary *dictionary, void *key, void *value, void **old_value);
/* StatusSuccess with the removed key's value in *value; StatusNotFound (nothing written). */
QEL_API(QelStatus) QRemoveDictionary(Dictionary *dictionary, const void *key, void **value);
QEL_API(QelStatus) QFindDictionary(Dictionary *dictionary, const void *key, void **value);
/* Not a status: 1 when the dictionary is NULL (or refused as above) or holds no key, else 0. */
QEL_API(int) QIsEmptyDictionary(Dictionary *dictionary);

/* Ascending enumeration. filter may be NULL, or hold a NULL routine: every entry; a filter record
 * that cannot be read, or whose routine is not in executable memory, is refused
 * (StatusInvalidParameter). On StatusSuccess *find, *key and *value are written and the caller
 * closes *find with QFindCloseDictionary (also after StatusNoMoreEntries from QFindNextDictionary);
 * StatusNoMoreEntries when no entry is reported; StatusNoMemory when the find record or the tree's
 * enumeration cannot be allocated. On failure nothing is written and nothing is left open. */
QEL_API(QelStatus) QFindFirstDictionary(Dictionary *dictionary, const DictionaryFilter *filter,
                                        DictionaryFind **find, void **key, void **value);
QEL_API(QelStatus) QFindNextDictionary(DictionaryFind *find, void **key, void **value);
QEL_API(QelStatus) QFindCloseDictionary(DictionaryFind *find);

#endif /* QEL_DICTIONARY_H */
