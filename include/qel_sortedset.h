/* Sorted set: elements kept ascending in one contiguous array, found by binary search.
 *
 * The set owns its elements. It makes them from the caller's keys with the duplicate routine,
 * releases them with the release routine and hands them out only as copies made by the copy routine.
 * A set is usable ("complete") once its compare, duplicate and release routines are set with
 * QSETSetConfig; the copy routine is optional (needed for replacement and enumeration).
 *
 * Every operation reports a container status value. Insertion, removal, look-up and freeing come in
 * a locked form and an ...Unsafe form: the locked form tests the set's signature and a non-NULL key,
 * then runs the Unsafe form under the set's lock; the Unsafe form tests only that the set is
 * complete and takes no lock (use it only where no other thread can reach the set). The caller's
 * routines run with the lock held and must not call the same set.
 *
 * Every operation but QSETInitialize and QSETSetConfig, the Unsafe forms included, answers
 * StatusInvalidParameter for a set that is NULL, incomplete, freed, another record, or memory that
 * cannot be read and written; the record is probed before any of its fields is read. QSETSetConfig
 * answers it for a routine that is not NULL and not in executable memory, QSETGetConfig for a size
 * variable or (with a size of 4 or more) a buffer that cannot be written.
 *
 * The enumeration (QSETFindFirst / QSETFindNext / QSETFindClose) takes no lock and keeps only an
 * index: an insertion or removal at or before its position makes it report an element twice or skip
 * one. One enumeration per set at a time. */
#ifndef QEL_SORTEDSET_H
#define QEL_SORTEDSET_H

#include "qel_base.h"
#include "qel_status.h"
#include "qel_locks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* QSETFindFirst / QSETFindNext: an element was copied into the caller's buffer. */
#define SetStatusElementCopied ((QelStatus)0x00000001)

/* Signature of a usable set, and the one written once QSETFree has begun. */
#define SORTED_SET_SIGNATURE 0x3472586Au
#define SORTED_SET_FREED_SIGNATURE 0x23094854u

/* Caller routines. compare answers -1 when the key sorts before the stored element, +1 when after;
 * any other value means equal. duplicate answers a new element made from the key, or NULL. copy
 * makes destination take the content of source. */
typedef int32_t(QEL_CALLBACK *SortedSetCompareRoutine)(const void *key, const void *element);
typedef void *(QEL_CALLBACK *SortedSetDuplicateRoutine)(const void *key);
typedef void(QEL_CALLBACK *SortedSetReleaseRoutine)(void *element);
typedef void(QEL_CALLBACK *SortedSetCopyRoutine)(void *destination, const void *source);

/* Indexes of QSETSetConfig (routines, write-only) and QSETGetConfig (the element count, 4 bytes). */
#define SET_CONFIG_COMPARE 0
#define SET_CONFIG_DUPLICATE 1
#define SET_CONFIG_RELEASE 2
#define SET_CONFIG_COPY 3
#define SET_CONFIG_COUNT 4

/* Growth step of the element array, in slots. The array never shrinks. */
#define SORTED_SET_GROWTH 100u

typedef struct SortedSet {
  uint32_t signature;
  QelLockHandle lock;
  uint32_t enumeration_active; /* 1 between QSETFindFirst and QSETFindClose */
  uint32_t cursor;             /* index of the next element the enumeration reports */
  uint32_t count;
  uint32_t capacity; /* slots in elements */
  void **elements;   /* ascending; NULL until the first insertion */
  SortedSetCompareRoutine compare;
  SortedSetDuplicateRoutine duplicate;
  SortedSetReleaseRoutine release;
  SortedSetCopyRoutine copy;
} SortedSet;

QEL_STATIC_ASSERT(sizeof(void *) == 4, "32-bit records");
QEL_STATIC_ASSERT(sizeof(SortedSet) == 44, "SortedSet is eleven 32-bit words");
QEL_STATIC_ASSERT(offsetof(SortedSet, signature) == 0, "SortedSet.signature");
QEL_STATIC_ASSERT(offsetof(SortedSet, lock) == 4, "SortedSet.lock");
QEL_STATIC_ASSERT(offsetof(SortedSet, enumeration_active) == 8, "SortedSet.enumeration_active");
QEL_STATIC_ASSERT(offsetof(SortedSet, cursor) == 12, "SortedSet.cursor");
QEL_STATIC_ASSERT(offsetof(SortedSet, count) == 16, "SortedSet.count");
QEL_STATIC_ASSERT(offsetof(SortedSet, capacity) == 20, "SortedSet.capacity");
QEL_STATIC_ASSERT(offsetof(SortedSet, elements) == 24, "SortedSet.elements");
QEL_STATIC_ASSERT(offsetof(SortedSet, compare) == 28, "SortedSet.compare");
QEL_STATIC_ASSERT(offsetof(SortedSet, duplicate) == 32, "SortedSet.duplicate");
QEL_STATIC_ASSERT(offsetof(SortedSet, release) == 36, "SortedSet.release");
QEL_STATIC_ASSERT(offsetof(SortedSet, copy) == 40, "SortedSet.copy");

#ifdef __cplusplus
}
#endif

/* A new, empty, incomplete set; NULL when the record or its lock cannot be allocated. */
QEL_API(SortedSet *) QSETInitialize(void);
/* StatusSuccess; StatusUnknownSetting for an index above 3; StatusInvalidParameter for a NULL set
 * or one without a valid signature. */
QEL_API(QelStatus) QSETSetConfig(SortedSet *set, uint32_t index, void *value);
/* Index 4 only: writes the count to buffer when *size >= 4 (else StatusBufferTooSmall) and sets
 * *size to 4; another index gives StatusUnknownSetting with *size untouched. */
QEL_API(QelStatus) QSETGetConfig(SortedSet *set, uint32_t index, void *buffer, uint32_t *size);

/* replace nonzero and a copy routine set: a present key's element takes the key's content
 * (StatusSuccess); otherwise a present key gives StatusAlreadyPresent and nothing changes. */
QEL_API(QelStatus) QSETInsert(SortedSet *set, const void *key, int32_t replace);
QEL_API(QelStatus) QSETInsertUnsafe(SortedSet *set, const void *key, int32_t replace);
QEL_API(QelStatus) QSETRemove(SortedSet *set, const void *key);
QEL_API(QelStatus) QSETRemoveUnsafe(SortedSet *set, const void *key);
/* StatusSuccess when an equal element is present; the element itself is not handed out. */
QEL_API(QelStatus) QSETLookup(SortedSet *set, const void *key);
QEL_API(QelStatus) QSETLookupUnsafe(SortedSet *set, const void *key);
/* Releases every element, the array, the lock and the set record. */
QEL_API(QelStatus) QSETFree(SortedSet *set);
QEL_API(QelStatus) QSETFreeUnsafe(SortedSet *set);

/* 1 (SetStatusElementCopied) with the element copied into buffer; StatusNoMoreEntries at the end.
 * A failing QSETFindFirst leaves the enumeration closed. */
QEL_API(QelStatus) QSETFindFirst(SortedSet *set, void *buffer);
QEL_API(QelStatus) QSETFindNext(SortedSet *set, void *buffer);
QEL_API(QelStatus) QSETFindClose(SortedSet *set);

#endif /* QEL_SORTEDSET_H */
