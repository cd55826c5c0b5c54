/* Library frame: lock handles (heap-allocated critical sections) and interlocked operations.
 *
 * A lock handle lives in a variable of the owner's, the slot. Create and delete take the slot's
 * address; enter and leave take the handle the slot holds. A failed allocation leaves the slot NULL
 * (owners that must know test the slot). Deleting an empty slot does nothing, and so does a NULL slot
 * address; a slot address that cannot be written is refused (nothing done, last error
 * ERROR_INVALID_PARAMETER). The handle a slot holds, and the targets of the interlocked operations,
 * are not tested: enter, leave and the interlocked wrappers are single system calls.
 *
 * Failure: QInitializeCriticalSection finding no memory is reported by the NULL slot alone. Entering
 * or leaving a NULL or deleted handle is not detected and faults.
 *
 * Threads: the handle is a critical section of the process. Any thread may enter it; it is
 * re-entrant for its owner, and only the owner leaves it, as many times as it entered. Creating and
 * deleting are not guarded: no other thread may use the slot meanwhile, and a handle is deleted only
 * when no thread holds it or waits for it. The 32-bit interlocked operations are atomic against
 * every thread (and every process, on shared memory); QInterlockedExchange64 is atomic only against
 * other QInterlockedExchange64 calls of the same process (a lock the DLL makes when it loads), not
 * against plain reads and writes of the variable. */
#ifndef QEL_LOCKS_H
#define QEL_LOCKS_H

#include "qel_base.h"

/* Opaque: the address of a critical section the library allocated. */
typedef void *QelLockHandle;

QEL_API(void) QInitializeCriticalSection(QelLockHandle *slot);
QEL_API(void) QDeleteCriticalSection(QelLockHandle *slot);
/* Re-entrant for the owning thread. The handle is not tested. */
QEL_API(void) QEnterCriticalSection(QelLockHandle lock);
QEL_API(void) QLeaveCriticalSection(QelLockHandle lock);

QEL_API(int32_t) QInterlockedIncrement(volatile int32_t *target);
QEL_API(int32_t) QInterlockedDecrement(volatile int32_t *target);
QEL_API(int32_t) QInterlockedExchange(volatile int32_t *target, int32_t value);
QEL_API(int32_t) QInterlockedCompareExchange(volatile int32_t *target, int32_t exchange,
                                              int32_t comparand);
/* Atomic only against other QInterlockedExchange64 calls of the same process. */
QEL_API(int64_t) QInterlockedExchange64(volatile int64_t *target, int64_t value);

#endif /* QEL_LOCKS_H */
