/* qelalloc.dll: common definitions of the exported interface.
 *
 * Every export is a plain C function with the cdecl convention and an undecorated name. Headers of
 * this folder are usable from C and from C++; include "qelalloc.h" for all of them. */
#ifndef QEL_BASE_H
#define QEL_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QEL_EXTERN_C extern "C"
#else
#define QEL_EXTERN_C extern
#endif

/* Declares an export: QEL_API(void *) Qmalloc(uint32_t size, uint32_t ignored); */
#define QEL_API(type) QEL_EXTERN_C type __cdecl

/* Routines a caller hands to the library are cdecl as well. */
#define QEL_CALLBACK __cdecl

/* Compile-time layout checks for records that cross the boundary. */
#ifdef __cplusplus
#define QEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif /* QEL_BASE_H */
