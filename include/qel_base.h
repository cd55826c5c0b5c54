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

/* Compile-time layout checks for records that cross the boundary. C before C11 has no static
 * assertion: there a false condition declares an array of negative size (every true one declares
 * the same one-element array again, which C allows any number of times; nothing refers to it). */
#if defined(__cplusplus)
#define QEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define QEL_STATIC_ASSERT(cond, msg) extern char qel_static_assertion[(cond) ? 1 : -1]
#endif

/* The parameter list of an export that reads none of its arguments and accepts any: callers may
 * pass whatever they like (cdecl: the caller removes it). C++ and C23 write that "(...)"; C before
 * C23 writes "()", which C23 reads as "(void)". In their C2x draft modes (__STDC_VERSION__ 202000L)
 * GCC 13 and Clang 16 on take "(...)"; older compilers still read "()" the old way. */
#if defined(__cplusplus)
#define QEL_ANY_ARGUMENTS ...
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L &&                                   \
    (__STDC_VERSION__ >= 202311L || (defined(__clang__) && __clang_major__ >= 16) ||               \
     (!defined(__clang__) && defined(__GNUC__) && __GNUC__ >= 13))
#define QEL_ANY_ARGUMENTS ...
#else
#define QEL_ANY_ARGUMENTS
#endif

#endif /* QEL_BASE_H */
