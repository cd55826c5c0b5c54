/* Library frame: interface version, heap and virtual-memory allocation, string duplication, debug
 * break, the millisecond clock and small process utilities.
 *
 * Memory the library hands out comes from Qmalloc/Qcalloc and is released with Qfree;
 * QmallocX/QcallocX memory is released with QfreeX.
 *
 * Failure, export by export:
 *   Qmalloc, Qcalloc, Qrealloc, Qstrdup, Qwcsdup
 *            NULL. These are the C runtime's heap (msvcrt): it sets errno to ENOMEM; the last-error
 *            value is not a reliable report (the system's heap sets none on some versions). A NULL
 *            source gives NULL from Qstrdup and Qwcsdup with nothing set. Qrealloc leaves the block
 *            as it was when it fails; a size of 0 frees the block and returns NULL, as the runtime
 *            does.
 *   QmallocX NULL with VirtualAlloc's last-error value (ERROR_INVALID_PARAMETER for size 0).
 *   QcallocX the same; NULL with ERROR_NOT_ENOUGH_MEMORY when count * size does not fit in 32 bits.
 *   QfreeX   0 with VirtualFree's last-error value (ERROR_INVALID_PARAMETER for NULL; for another
 *            pointer that is not the base of a QmallocX/QcallocX block, ERROR_INVALID_ADDRESS or
 *            ERROR_INVALID_PARAMETER by system).
 *   Qfree and QSafeFree accept NULL. Qsplitpath and Tsplitpath take their arguments as the
 *   runtime's _splitpath and _wsplitpath do (a NULL output skips that part). The other exports
 *   cannot fail. QSetLastError and QGetLastError work on the calling thread's own value.
 *
 * Threads: every export may be called from any thread, also at once; memory may be released by
 * another thread than the one that allocated it, but one block by one thread only. QSafeFree is not
 * atomic: a variable that two threads may free needs the caller's lock. qelDebugBreak and qelAssert
 * raise the breakpoint exception in the calling thread: with no debugger and no handler of the
 * caller's, the process ends. */
#ifndef QEL_MEMORY_H
#define QEL_MEMORY_H

#include "qel_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds since 1 January 1601 UTC, upper word first (not a little-endian 64-bit integer). */
typedef struct MsTime {
  uint32_t high;
  uint32_t low;
} MsTime;

QEL_STATIC_ASSERT(sizeof(MsTime) == 8, "MsTime is two 32-bit words");
QEL_STATIC_ASSERT(offsetof(MsTime, high) == 0 && offsetof(MsTime, low) == 4, "MsTime upper word first");

#ifdef __cplusplus
}
#endif

/* Always 2. */
QEL_API(uint32_t) GetAllocVersion(void);
/* Does nothing; kept for old callers, whatever arguments they push. */
QEL_API(void) QDebugLoadImageSymbols(void);

/* The runtime heap. The trailing "ignored" arguments are never read. */
QEL_API(void *) Qmalloc(uint32_t size, uint32_t ignored);
QEL_API(void *) Qcalloc(uint32_t count, uint32_t size, uint32_t ignored);
QEL_API(void *) Qrealloc(void *block, uint32_t size);
QEL_API(void) Qfree(void *block);
/* Sets *variable to NULL, then frees the old value; a NULL address or NULL variable does nothing. */
QEL_API(void) QSafeFree(void **variable);
/* Copies with their terminator; NULL for a NULL source or when the allocation fails, and NULL with
 * ERROR_INVALID_PARAMETER for a source that cannot be read up to its terminator. */
QEL_API(char *) Qstrdup(const char *source);
QEL_API(wchar_t *) Qwcsdup(const wchar_t *source);

/* Committed, zero-filled, execute-read-write pages. QcallocX yields NULL when count * size does not
 * fit in 32 bits. QfreeX returns nonzero on success. */
QEL_API(void *) QmallocX(uint32_t size, uint32_t ignored);
QEL_API(void *) QcallocX(uint32_t count, uint32_t size);
QEL_API(int) QfreeX(void *base);

/* Both raise a breakpoint exception in the calling thread, unconditionally. */
QEL_API(void) qelDebugBreak(void);
QEL_API(void) qelAssert(void);

QEL_API(MsTime) GetMsTime(void);
/* later - earlier, modulo 2^64. */
QEL_API(MsTime) DiffMsTime(MsTime earlier, MsTime later);

/* The runtime's _splitpath / _wsplitpath. A part's buffer may be NULL. A path that cannot be read
 * up to its terminator, or a part's buffer that cannot be written for the part, is refused: nothing
 * is written, last error ERROR_INVALID_PARAMETER. */
QEL_API(void) Qsplitpath(const char *path, char *drive, char *directory, char *file_name,
                         char *extension);
QEL_API(void) Tsplitpath(const wchar_t *path, wchar_t *drive, wchar_t *directory, wchar_t *file_name,
                         wchar_t *extension);
QEL_API(char *) QGetCommandLine(void);
QEL_API(wchar_t *) TGetCommandLine(void);
QEL_API(uint32_t) QGetCurrentProcessId(void);
QEL_API(void) QSetLastError(uint32_t code);
QEL_API(uint32_t) QGetLastError(void);

#endif /* QEL_MEMORY_H */
