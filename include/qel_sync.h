/* Sync elements: reader/writer locks inside one process and, by name, across processes.
 *
 * An element created without a name is local: a lock between the threads of this process. An element
 * created with a name is cross-process: every process that creates an element of the same name
 * (compared without regard to letter case) shares one lock. "Lite" means the shared (reading) mode.
 * No operation has a time limit and there is no try-acquire.
 *
 *   TCreateSyncElement (wide name) / QCreateSyncElement (narrow name, converted by the runtime's
 *                  current locale): stores a new handle in *element and returns 1; 0 on failure, and
 *                  *element keeps its old value. name NULL makes a local element (attributes and
 *                  scope are not used). A name of 1 to 39 UTF-16 units makes or opens a named one:
 *                  scope 1 puts its objects in the global namespace, 0 in the session's; the first
 *                  named creation of a process decides the table (scope and security attributes) for
 *                  the whole process. attributes NULL means the default security.
 *                  Last error after 1: ERROR_ALREADY_EXISTS (183) when the name was already in use
 *                  and was opened, else ERROR_SUCCESS. After 0:
 *                    ERROR_INVALID_PARAMETER  element NULL or not writable; name, attributes or their
 *                                             descriptor not readable; scope other than 0 or 1 with a
 *                                             name
 *                    ERROR_INVALID_NAME       empty name, or longer than 39 units
 *                    ERROR_NO_UNICODE_TRANSLATION  a narrow name the locale cannot convert
 *                    ERROR_NOT_ENOUGH_MEMORY  a record or the lock's critical section not allocated
 *                    ERROR_OUT_OF_STRUCTURES  606 names in use (the table is full); existing names
 *                                             can still be opened
 *                    ERROR_ABANDONED_WAIT_0   a process or thread ended while holding the table's
 *                                             mutex; the mutex is released again, so a retry works
 *                    ERROR_INVALID_DATA       the shared table (writable by every process that maps
 *                                             it) does not describe a table, or names an entry badly
 *                    the system's value       a kernel object could not be created or opened (for an
 *                                             entry whose objects are gone because every process that
 *                                             held them ended without destroying its handle: 2)
 *
 *   QDestroySyncElement: destroys *element, sets it to NULL and returns 1 (last error ERROR_SUCCESS).
 *                  0 with ERROR_INVALID_PARAMETER when element is NULL or not writable, with
 *                  ERROR_INVALID_HANDLE when *element is not a live element; for a named element 0
 *                  with ERROR_ABANDONED_WAIT_0 (or the system's value) when a mutex wait failed: the
 *                  handle then stays live and can be destroyed again. Destroying does not release
 *                  holds or wake waiters: no thread may hold, wait on or use the element any more.
 *
 *   QAdquireSyncLite       a shared hold; the exclusive holder's call is one more nested exclusive
 *                          hold. A local element admits readers while writers wait; a named element
 *                          makes a new reader wait while any writer waits, so a thread that holds a
 *                          shared hold must not ask for another on a named element.
 *   QAdquireSyncExclusive  an exclusive hold, nested for the holder. A thread holding a shared hold
 *                          that asks for this waits for itself: use QSyncSharedToExclusive.
 *   QReleaseSyncLite, QReleaseSyncExclusive
 *                          one routine under two names (QReleaseSyncExclusive is an export of the DLL
 *                          only): gives back one hold of whichever kind the lock is in. When an
 *                          exclusive hold ends, a waiting writer is preferred; else all waiting
 *                          readers are admitted at once.
 *   QSyncExclusiveToShared the caller's exclusive hold, whatever its nesting depth, becomes one
 *                          shared hold and waiting readers are admitted beside it. A lock in exactly
 *                          one exclusive hold is converted whoever calls; nested holds only by their
 *                          owner.
 *   QSyncSharedToExclusive the caller's shared hold becomes exclusive: at once when it is the only
 *                          one, else the caller gives it up and waits as a writer (not atomic: a
 *                          writer that was waiting may take and release the lock first).
 *
 *   Each returns 1 when done. 0 changes nothing, with the last error:
 *     ERROR_INVALID_HANDLE    not a live element (see below)
 *     ERROR_NOT_OWNER         a release of a free lock; a conversion without the matching hold
 *                             (exclusive to shared on a lock that is neither in one exclusive hold
 *                             nor nested-held by the caller; shared to exclusive on a free or
 *                             exclusive lock)
 *     ERROR_TOO_MANY_POSTS    the hold count is at its limit (2^31 - 1 holds)
 *     ERROR_ABANDONED_WAIT_0  named element: a thread or process ended inside an operation, holding
 *                             the element's mutex; the mutex is released again and the lock words are
 *                             used as that thread left them, so the next call works
 *     the system's value      named element: the wait for its mutex failed
 *   On success the last-error value is not touched.
 *
 * Handles: every operation and QDestroySyncElement check the handle against the elements this
 * process created and has not destroyed, without reading the memory it points to. NULL, a destroyed
 * element, an unmapped or unreadable pointer, garbage, another family's record and a local copy of
 * a record are refused with ERROR_INVALID_HANDLE and nothing is read or written through them. Not
 * caught: a destroyed element whose address the heap has given to an element created since (the
 * handle then names that new element), and a handle destroyed by one thread while another still
 * uses it (the caller must not do that).
 *
 * Thread safety: every export may be called from any thread at any time, except that an element must
 * not be destroyed while a thread holds, waits on or uses it. Named elements are shared with every
 * process of the session (scope 0) or the machine (scope 1) that opens the name; a thread or process
 * that ends while holding a lock does not give the hold back. More than 32767 readers waiting on one
 * element at once are not supported. */
#ifndef QEL_SYNC_H
#define QEL_SYNC_H

#include <windows.h>

#include "qel_base.h"

/* The shared table of named elements, for a peer that watches it without the library (a monitoring
 * tool). Objects, with the name scope of the process that created the table (0 session, 1 global):
 *   table mutex      QEL_SYNC_TABLE_NAME, "Local\rmlocks" or "Global\rmlocks" ("rmlocks" on systems
 *                    without object namespaces); guards the header, index, free runs, names and
 *                    reference counts
 *   table mapping    QEL_SYNC_TABLE_NAME QEL_SYNC_MAPPING_SUFFIX: "rmlocksrscMM" for scope 0,
 *                    "Global\rmlocksrscMM" for scope 1; QEL_SYNC_TABLE_BYTES, paging-file backed
 *   element mutex    the element's name as stored in its entry, in the namespace of the header's
 *                    scope; guards the entry's lock words
 *   semaphores       the name followed by QEL_SYNC_READER_SUFFIX "xxR" (readers) and
 *                    QEL_SYNC_WRITER_SUFFIX "xxW" (writers), in the same namespace
 * The mapping holds offsets from its start, never addresses; little-endian. At offset 0 a
 * QelSyncTableHeader; at 24 the index, capacity offsets of 4 bytes, of which the first count name
 * the entries in use in ascending order of their names (compared ignoring case, _wcsicmp); from
 * 24 + 4 * capacity, capacity slots of QEL_SYNC_ENTRY_BYTES, each a QelSyncEntry in use, the first
 * slot of a run of free slots (a QelSyncFreeRun) or another free slot (marker 0).
 * Every process that opens the table may write it: a reader copies what it needs while it holds
 * the table mutex (an entry's lock words while it holds the element mutex), briefly, as every
 * process waits for them without time limit, and checks every offset, count and name before use. */
#define QEL_SYNC_TABLE_NAME L"rmlocks"
#define QEL_SYNC_MAPPING_SUFFIX L"rscMM"
#define QEL_SYNC_READER_SUFFIX L"xxR"
#define QEL_SYNC_WRITER_SUFFIX L"xxW"
#define QEL_SYNC_TABLE_BYTES 65536u
#define QEL_SYNC_HEADER_BYTES 24u
#define QEL_SYNC_INDEX_SLOT_BYTES 4u
#define QEL_SYNC_ENTRY_BYTES 104u
#define QEL_SYNC_NAME_UNITS 40u /* room for a name of 1 to 39 UTF-16 units and its terminator */
#define QEL_SYNC_TABLE_MARKER 0x5555u
#define QEL_SYNC_ENTRY_MARKER 0x6666u
#define QEL_SYNC_FREE_RUN_MARKER 0x8888u

typedef struct QelSyncTableHeader {
  uint16_t marker; /* QEL_SYNC_TABLE_MARKER once initialised */
  uint16_t reserved;
  uint32_t count;        /* entries in use, = index slots in use */
  uint32_t capacity;     /* (mapping bytes - 24) / 108: 606 for QEL_SYNC_TABLE_BYTES */
  int32_t scope;         /* name scope of the process that initialised the table */
  uint32_t free_run;     /* offset of the first QelSyncFreeRun, 0 when no slot is free */
  uint32_t index_offset; /* 24 */
} QelSyncTableHeader;

/* One element's entry. The lock words: state 0 free, n > 0 n shared holds, -n n exclusive holds
 * (nested by one thread), -1 with owner 0 a hand-off to a woken writer; owner the exclusive
 * holder's thread id (0 for none); waitingReaders the readers asleep and not yet admitted;
 * waitingWriters the writers' requests not yet answered. */
typedef struct QelSyncEntry {
  uint16_t marker; /* QEL_SYNC_ENTRY_MARKER */
  uint16_t reserved;
  uint32_t references;            /* handles open on the entry, all processes together */
  WCHAR name[QEL_SYNC_NAME_UNITS]; /* as first created, terminated */
  uint32_t waitingReaders;
  uint32_t waitingWriters;
  int32_t state;
  uint32_t owner;
} QelSyncEntry;

/* The first slot of a run of consecutive free slots. */
typedef struct QelSyncFreeRun {
  uint16_t marker; /* QEL_SYNC_FREE_RUN_MARKER */
  uint16_t reserved;
  uint32_t next;   /* offset of the next run, 0 ends the list */
  uint32_t length; /* slots in the run */
} QelSyncFreeRun;

#if (defined(__cplusplus) && __cplusplus >= 201103L) || \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
QEL_STATIC_ASSERT(sizeof(QelSyncTableHeader) == QEL_SYNC_HEADER_BYTES, "header is 24 bytes");
QEL_STATIC_ASSERT(offsetof(QelSyncTableHeader, free_run) == 16, "free_run at 16");
QEL_STATIC_ASSERT(sizeof(QelSyncEntry) == QEL_SYNC_ENTRY_BYTES, "an entry is 104 bytes");
QEL_STATIC_ASSERT(offsetof(QelSyncEntry, name) == 8, "name at 8");
QEL_STATIC_ASSERT(offsetof(QelSyncEntry, waitingReaders) == 88, "waitingReaders at 88");
QEL_STATIC_ASSERT(offsetof(QelSyncEntry, owner) == 100, "owner at 100");
QEL_STATIC_ASSERT(sizeof(QelSyncFreeRun) == 12, "a free run is 12 bytes");
#endif

/* Opaque: the address of the library's record of the element. */
typedef void *QelSyncElement;

QEL_API(int32_t) TCreateSyncElement(QelSyncElement *element, const wchar_t *name,
                                    SECURITY_ATTRIBUTES *attributes, int32_t scope);
QEL_API(int32_t) QCreateSyncElement(QelSyncElement *element, const char *name,
                                    SECURITY_ATTRIBUTES *attributes, int32_t scope);
QEL_API(int32_t) QDestroySyncElement(QelSyncElement *element);

QEL_API(int32_t) QAdquireSyncLite(QelSyncElement element);
QEL_API(int32_t) QAdquireSyncExclusive(QelSyncElement element);
QEL_API(int32_t) QReleaseSyncLite(QelSyncElement element);
QEL_API(int32_t) QReleaseSyncExclusive(QelSyncElement element);
QEL_API(int32_t) QSyncExclusiveToShared(QelSyncElement element);
QEL_API(int32_t) QSyncSharedToExclusive(QelSyncElement element);

#endif /* QEL_SYNC_H */
