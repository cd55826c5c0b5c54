/* Operating-system layer: named kernel objects (semaphores, events, mutexes, file mappings) and the
 * one-line operations on them.
 *
 * T exports take wide names, Q exports narrow (multibyte) names, converted by the runtime's current
 * locale and handed to the T export.
 *
 * Names of semaphores, events and mutexes are placed in an object namespace by the name scope:
 *   1  global namespace: "Global\" is put in front unless the name already starts with it (any case);
 *   0  session namespace: "Local\" likewise;
 *   any other value: the system receives an empty name.
 * On systems older than Windows 2000 names are passed as given, whatever the scope. A NULL name asks
 * for an unnamed object. File-mapping names are always passed unchanged; their callers decorate them.
 *
 * Results are the system's: a handle, or NULL with the system's last-error value. Creating an object
 * whose name exists opens it and leaves ERROR_ALREADY_EXISTS (183) for the caller to read: no wrapper
 * touches the last-error value after a successful system call. A narrow name that is empty or cannot
 * be converted gives NULL without a system call (last error ERROR_INVALID_NAME or
 * ERROR_NO_UNICODE_TRANSLATION); a name that cannot be decorated for lack of memory gives NULL with
 * ERROR_NOT_ENOUGH_MEMORY. Handles are closed with QCloseHandle (qel_syswrap.h).
 *
 * The one-line operations (QReleaseSemaphore ... QFlushViewOfFile) return the system's result
 * (FALSE, or NULL for QMapViewOfFile) with the system's last-error value, e.g. ERROR_INVALID_HANDLE
 * for a handle that is not open, ERROR_TOO_MANY_POSTS for a semaphore released past its maximum,
 * ERROR_NOT_OWNER for a mutex the calling thread does not hold.
 *
 * What the system would fault on never reaches it: a name that cannot be read to its terminator,
 * security attributes that cannot be read, or a previous-count address of QReleaseSemaphore that
 * cannot be written give the failure value with ERROR_INVALID_PARAMETER (and nothing released); a
 * name without a terminator within 32767 characters gives it with ERROR_FILENAME_EXCED_RANGE.
 *
 * Threads: every export may be called from any thread, also at once: the wrappers keep no state
 * (a decorated or converted name is the call's own copy; the OS code that chooses the prefix is
 * detected once, without a lock). The narrow exports convert with the runtime's current locale,
 * which setlocale changes for the whole process: set it before threads start naming objects. The
 * objects themselves follow the system's rules (a mutex is released by its owning thread only). */
#ifndef QEL_KOBJECTS_H
#define QEL_KOBJECTS_H

#include <windows.h>

#include "qel_base.h"

/* Name scope values. */
#define QEL_SCOPE_LOCAL 0
#define QEL_SCOPE_GLOBAL 1

QEL_API(HANDLE) TCreateSemaphore(LPSECURITY_ATTRIBUTES attributes, int32_t initial_count,
                                 int32_t maximum_count, const wchar_t *name, int32_t scope);
QEL_API(HANDLE) TOpenSemaphore(DWORD desired_access, BOOL inherit, const wchar_t *name, int32_t scope);
QEL_API(HANDLE) TCreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                             const wchar_t *name, int32_t scope);
QEL_API(HANDLE) TOpenEvent(DWORD desired_access, BOOL inherit, const wchar_t *name, int32_t scope);
QEL_API(HANDLE) TCreateMutex(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, const wchar_t *name,
                             int32_t scope);
QEL_API(HANDLE) TOpenMutex(DWORD desired_access, BOOL inherit, const wchar_t *name, int32_t scope);
/* file may be INVALID_HANDLE_VALUE for a paging-file section. */
QEL_API(HANDLE) TCreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection,
                                   DWORD maximum_size_high, DWORD maximum_size_low, const wchar_t *name);
QEL_API(HANDLE) TOpenFileMapping(DWORD desired_access, BOOL inherit, const wchar_t *name);

QEL_API(HANDLE) QCreateSemaphore(LPSECURITY_ATTRIBUTES attributes, int32_t initial_count,
                                 int32_t maximum_count, const char *name, int32_t scope);
QEL_API(HANDLE) QOpenSemaphore(DWORD desired_access, BOOL inherit, const char *name, int32_t scope);
QEL_API(HANDLE) QCreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                             const char *name, int32_t scope);
QEL_API(HANDLE) QOpenEvent(DWORD desired_access, BOOL inherit, const char *name, int32_t scope);
QEL_API(HANDLE) QCreateMutex(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, const char *name,
                             int32_t scope);
QEL_API(HANDLE) QOpenMutex(DWORD desired_access, BOOL inherit, const char *name, int32_t scope);
QEL_API(HANDLE) QCreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection,
                                   DWORD maximum_size_high, DWORD maximum_size_low, const char *name);
QEL_API(HANDLE) QOpenFileMapping(DWORD desired_access, BOOL inherit, const char *name);

/* One system call each, arguments unchanged; nonzero on success unless said otherwise. */
QEL_API(BOOL) QReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG *previous_count);
QEL_API(BOOL) QSetEvent(HANDLE event);
QEL_API(BOOL) QResetEvent(HANDLE event);
QEL_API(BOOL) QReleaseMutex(HANDLE mutex);
/* The view's address, or NULL. bytes 0 maps to the end of the section. */
QEL_API(void *) QMapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high,
                               DWORD offset_low, SIZE_T bytes);
QEL_API(BOOL) QUnmapViewOfFile(const void *view);
QEL_API(BOOL) QFlushViewOfFile(const void *base, SIZE_T bytes);

#endif /* QEL_KOBJECTS_H */
