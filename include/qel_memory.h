/* Library frame: interface version, heap and virtual-memory allocation, string duplication, debug
 * break, the millisecond clock and small process utilities.
 *
 * Allocation failures are reported by a NULL result only. Memory the library hands out comes from
 * Qmalloc/Qcalloc and is released with Qfree; QmallocX/QcallocX memory is released with QfreeX. */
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
