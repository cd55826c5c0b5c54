/* Shared heap: named heaps whose content one process publishes in immutable versions and other
 * processes attach to, read, and follow as new versions appear.
 *
 * A heap name is a narrow string of 1 to 63 bytes without a backslash. global = 1 puts the heap's
 * objects in the global namespace (visible to every session); any other value keeps them in the
 * caller's session. Every version lives in a section of its own and is never resized; a heap holds
 * at most 64 live versions.
 *
 *   QSHattach            opens an existing heap and stages its newest version (NULL when no process
 *                        holds the heap).
 *   QSHmalloc            opens or creates the heap and publishes a new zero-filled version of size
 *                        bytes, which the caller fills through QSHgetbuffer.
 *   QSHmallocfrombuffer  the same, publishing a copy of buffer; the copy is complete before any other
 *                        process can see the version.
 *   QSHmallocmapfrombuffer
 *                        the same; a heap it creates keeps each version in a file of the temporary
 *                        directory (named after the heap and slot), deleted with the version's last
 *                        view. A name that cannot safely name a file there (one with '/' or ':', a
 *                        control or wildcard character, a device name, or only dots) gets versions
 *                        backed by the paging file instead.
 *
 * Each returns a new handle, NULL on failure (bad name, size 0, NULL buffer, all 64 slots taken,
 * objects not available). A handle keeps the version it uses mapped until QSHgetbuffer switches to a
 * newer one or QSHfree closes it. While a process holds a handle, a background thread of the library
 * stages every newly published version into it every 2 seconds, so a version that one reader has
 * staged survives its publisher closing.
 *
 *   QSHgetbuffer   address of the version in use, switching to a newer staged version first; NULL
 *                  when the handle has none yet, or on a bad handle.
 *   QSHhaschanged  1 when a newer version than the one in use is published, 0 if not, -1 on a bad
 *                  handle.
 *   QSHgetsize     size of the version in use, 0 when none or on a bad handle.
 *   QSHgetname     the heap's name as given at opening, valid until QSHfree; NULL on a bad handle.
 *   QSHgetid       slot (0..63) of the version in use, -1 when none or on a bad handle.
 *   QSHfree        closes the handle; a bad handle is ignored. Do not close a handle that another
 *                  thread still uses.
 *   QSHcanupdate / QSHrealloc (one routine, two names) return 1, QSHsynclost returns 0; they read
 *                  none of their arguments.
 *
 * A bad handle is NULL, a closed handle, or any pointer that is not a live handle: it is detected
 * without faulting. */
#ifndef QEL_SHAREDHEAP_H
#define QEL_SHAREDHEAP_H

#include "qel_base.h"

QEL_API(void *) QSHattach(const char *name, int global);
QEL_API(void *) QSHmalloc(const char *name, uint32_t size, int global);
QEL_API(void *) QSHmallocfrombuffer(const char *name, const void *buffer, uint32_t size, int global);
QEL_API(void *) QSHmallocmapfrombuffer(const char *name, const void *buffer, uint32_t size,
                                       int global);

QEL_API(void *) QSHgetbuffer(void *handle);
QEL_API(int) QSHhaschanged(void *handle);
QEL_API(uint32_t) QSHgetsize(void *handle);
QEL_API(const char *) QSHgetname(void *handle);
QEL_API(int) QSHgetid(void *handle);
QEL_API(void) QSHfree(void *handle);

/* cdecl: the caller removes whatever it pushed, so any argument list is accepted. QSHcanupdate is
 * an export of the DLL only (a second name of QSHrealloc). */
QEL_API(int) QSHrealloc(QEL_ANY_ARGUMENTS);
QEL_API(int) QSHcanupdate(QEL_ANY_ARGUMENTS);
QEL_API(int) QSHsynclost(QEL_ANY_ARGUMENTS);

#endif /* QEL_SHAREDHEAP_H */
