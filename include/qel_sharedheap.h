/* Shared heap: named heaps whose content one process publishes in immutable versions and other
 * processes attach to, read, and follow as new versions appear.
 *
 * A heap name is a narrow string of 1 to 63 bytes without a backslash; it is read only as far as
 * its pages are readable, so a name without a terminator before an unreadable page is refused, not
 * read past. global = 1 puts every object of the heap (its mutex "Global\<name>_MTX", its control
 * section and its versions) in the global namespace, visible to every session; any other value
 * keeps them in the caller's session. Every version lives in a section of its own and is never
 * resized; a heap holds at most 64 live versions.
 *
 *   QSHattach            opens an existing heap and stages its newest version.
 *   QSHmalloc            opens or creates the heap and publishes a new zero-filled version of size
 *                        bytes, which the caller fills through QSHgetbuffer. Readers can see it
 *                        zero-filled before it is filled, and if another process publishes a newer
 *                        version first, QSHgetbuffer switches to that one and the caller would
 *                        write there: where publishers may race, publish with QSHmallocfrombuffer.
 *   QSHmallocfrombuffer  the same, publishing a copy of buffer; the copy is complete before any other
 *                        process can see the version.
 *   QSHmallocmapfrombuffer
 *                        the same; a heap it creates keeps each version in a file of the temporary
 *                        directory (named after the heap and slot), deleted with the version's last
 *                        view. A name that cannot safely name a file there (one with '/' or ':', a
 *                        control or wildcard character, a device name, or only dots) gets versions
 *                        backed by the paging file instead.
 *
 * Each returns a new handle, or NULL with the last-error value saying why:
 *   ERROR_INVALID_NAME       the name is refused (NULL, empty, 64 bytes or more, a backslash,
 *                            unreadable);
 *   ERROR_INVALID_PARAMETER  size 0, or a NULL buffer;
 *   ERROR_NOACCESS           a buffer whose size bytes are not all readable;
 *   ERROR_FILE_NOT_FOUND     QSHattach: no process holds the heap, or its published version is
 *                            gone with the processes that held it (the next attach then succeeds
 *                            without a version);
 *   ERROR_NO_MORE_ITEMS      all 64 version slots are taken;
 *   ERROR_ALREADY_EXISTS     the section of the free slot exists already (left by a process that
 *                            ended without closing); it is never reused;
 *   ERROR_NOT_ENOUGH_MEMORY  the library's own records could not be allocated;
 *   the system's own value   a system call failed (a mutex, section, view, file or the watcher
 *                            thread could not be made).
 * A handle keeps the version it uses mapped until QSHgetbuffer switches to a newer one or QSHfree
 * closes it. While a process holds a handle, a background thread of the library stages every newly
 * published version into it every 2 seconds, so a version that one reader has staged survives its
 * publisher closing.
 *
 *   QSHgetbuffer   address of the version in use, switching to a newer staged version first (staging
 *                  the newest itself when needed); NULL when the handle has none yet, or on a bad
 *                  handle.
 *   QSHhaschanged  1 when a newer version than the one in use is published and staged, 0 if not, -1
 *                  on a bad handle.
 *   QSHgetsize     size of the version in use, 0 when none or on a bad handle.
 *   QSHgetname     the heap's name as given at opening, valid until QSHfree; NULL on a bad handle.
 *   QSHgetid       slot (0..63) of the version in use, -1 when none or on a bad handle.
 *   QSHfree        closes the handle; a bad handle is ignored.
 *   QSHcanupdate / QSHrealloc (one routine, two names) return 1, QSHsynclost returns 0; they read
 *                  none of their arguments.
 * A bad handle leaves ERROR_INVALID_HANDLE; a wait for the heap mutex that the system failed leaves
 * the system's value. A successful call leaves the last-error value alone.
 *
 * What counts as a bad handle: NULL, a pointer that is not aligned like a handle, memory that is not
 * readable and writable over a whole handle record (tested without faulting), or a record whose first
 * word is not the live marker (a closed handle's marker is overwritten first). The test cannot tell a
 * live handle from any other writable memory that happens to begin with the marker's value, nor from
 * a copy of a handle record: only pointers the library handed out may be passed.
 *
 * Thread safety: every function may be called from any thread. The operations on the handles of one
 * heap are serialised by the heap's mutex, shared with every process of the heap; the calling thread
 * may wait for it without time limit (a holder that dies releases it). A handle closed by one thread
 * while another is already waiting for the mutex on it is refused to the waiter (ERROR_INVALID_HANDLE)
 * and never leaves the mutex held. Closing a handle while another thread may still begin a call on it,
 * or read its buffer, is the caller's error: an address from QSHgetbuffer stays valid only until the
 * handle switches versions or is closed. */
#ifndef QEL_SHAREDHEAP_H
#define QEL_SHAREDHEAP_H

#include "qel_base.h"

/* The objects of a heap, for a peer that watches them without the library (a monitoring tool):
 *   heap mutex       "Local\<name>_MTX" ("<name>_MTX" on systems without object namespaces), or
 *                    "Global\<name>_MTX" for a global heap; it guards the control section and every
 *                    version view.
 *   control section  "<name>_CTRL" ("Global\<name>_CTRL"): a QelHeapControl, paging-file backed.
 *   version section  "<name>_<slot>" ("Global\<name>_<slot>"), slot in decimal: one version.
 * A peer that reads the control section maps it for reading and holds the heap mutex while it
 * copies it (briefly: every process of the heap waits for that mutex without time limit). Every
 * process of the heap may write the section, so each value is checked before it is used: a
 * published slot outside -1..63 or a backing flag other than 0 or 1 is none the library writes. */
#define QEL_SH_SLOT_COUNT 64
#define QEL_SH_NO_SLOT (-1)
#define QEL_SH_CONTROL_BYTES 524u
#define QEL_SH_MUTEX_SUFFIX "_MTX"
#define QEL_SH_CONTROL_SUFFIX "_CTRL"

/* The control section's content: 524 bytes, little-endian, every field 32 bits. */
typedef struct QelHeapControl {
  int32_t published_slot;     /* newest version's slot, QEL_SH_NO_SLOT when there is none */
  uint32_t backing_flag;      /* 1: versions live in files of the temporary directory; 0: not */
  uint32_t open_handle_count; /* handles of all processes that have the section open */
  uint32_t reference_counts[QEL_SH_SLOT_COUNT]; /* views (staged or in use) holding each slot */
  uint32_t sizes[QEL_SH_SLOT_COUNT];            /* bytes of each slot's version, 0 when free */
} QelHeapControl;

#if (defined(__cplusplus) && __cplusplus >= 201103L) || \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
QEL_STATIC_ASSERT(sizeof(QelHeapControl) == QEL_SH_CONTROL_BYTES, "QelHeapControl is 524 bytes");
QEL_STATIC_ASSERT(offsetof(QelHeapControl, open_handle_count) == 8, "open_handle_count at 8");
QEL_STATIC_ASSERT(offsetof(QelHeapControl, reference_counts) == 12, "reference_counts at 12");
QEL_STATIC_ASSERT(offsetof(QelHeapControl, sizes) == 268, "sizes at 268");
#endif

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
