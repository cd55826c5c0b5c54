/* File information: a file's times, size and attributes read through its directory entry.
 *
 * QGetFileInfo never opens the file itself. It opens the file's parent directory through the
 * native interface and reads the one directory entry that the last path component names, so it
 * needs only the right to list that directory, works on files that another process holds open
 * without any sharing, and leaves the file's own access time alone.
 *
 * Paths: a full path in any usual form: C:\dir\file, \\server\share\file, or either with a
 * "\\?\" or "\??\" prefix (\\?\C:\dir\file, \\?\UNC\server\share\file, \??\C:\dir\file,
 * \??\UNC\server\share\file). Relative paths are not resolved. A last component holding
 * wildcards (* or ?) describes the first entry of the directory that matches it (0 when that is
 * a directory). In a 32-bit process on 64-bit Windows, a path written with one of the two
 * prefixes that lies in the system directory (outside its unredirected subdirectories catroot,
 * catroot2, drivers\etc, logfiles and spool), or that is the Windows directory's regedit.exe,
 * describes the 64-bit system's file; a path without a prefix is looked up where the system's
 * redirection sends it.
 *
 * Token: NULL, or an access token that can be set as the calling thread's impersonation token
 * (for example a client's token). The query then runs under that token; when it fails under the
 * token it is repeated once without it, under the identity the thread came with, except for
 * network paths written as \\?\UNC\... or \??\UNC\.... The library never closes the token.
 * Whatever happens, the calling thread leaves the call under the identity it came with: a thread
 * that was impersonating keeps its impersonation token, one that was not is not impersonating
 * afterwards. When the thread's current impersonation token cannot be read back (so could not be
 * put back), the token is not applied and the query runs under the thread's current identity.
 * The same holds for a token that cannot be set.
 */
#ifndef QEL_FILEINFO_H
#define QEL_FILEINFO_H

#include <windows.h>

#include "qel_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What QGetFileInfo reports, with no gaps between the fields (36 bytes). The times are FILETIME
 * values (100-nanosecond intervals since 1 January 1601 UTC), low word first; the size, the file's
 * end-of-file position in bytes, is stored high word first. */
typedef struct FileInfoRecord {
  FILETIME creation_time;
  FILETIME last_access_time;
  FILETIME last_write_time;
  uint32_t size_high;
  uint32_t size_low;
  uint32_t attributes; /* FILE_ATTRIBUTE_... bits */
} FileInfoRecord;

/* Layout checks that C99 accepts too (C99 has no _Static_assert): a failed check declares an
 * array of negative size. */
#ifdef __cplusplus
#define QEL_FILEINFO_LAYOUT_CHECK(name, condition) static_assert(condition, #name)
#else
#define QEL_FILEINFO_LAYOUT_CHECK(name, condition) \
  typedef char qel_fileinfo_layout_check_##name[(condition) ? 1 : -1]
#endif
QEL_FILEINFO_LAYOUT_CHECK(record_size, sizeof(FileInfoRecord) == 36);
QEL_FILEINFO_LAYOUT_CHECK(creation_time, offsetof(FileInfoRecord, creation_time) == 0);
QEL_FILEINFO_LAYOUT_CHECK(last_access_time, offsetof(FileInfoRecord, last_access_time) == 8);
QEL_FILEINFO_LAYOUT_CHECK(last_write_time, offsetof(FileInfoRecord, last_write_time) == 16);
QEL_FILEINFO_LAYOUT_CHECK(size_high, offsetof(FileInfoRecord, size_high) == 24);
QEL_FILEINFO_LAYOUT_CHECK(size_low, offsetof(FileInfoRecord, size_low) == 28);
QEL_FILEINFO_LAYOUT_CHECK(attributes, offsetof(FileInfoRecord, attributes) == 32);
QEL_FILEINFO_LAYOUT_CHECK(time_low_word_first, offsetof(FILETIME, dwLowDateTime) == 0);
#undef QEL_FILEINFO_LAYOUT_CHECK

#ifdef __cplusplus
}
#endif

/* Fills *record with the file's times, size and attributes: 1 on success, 0 on failure, and the
 * record is written only on success (left untouched on every failure).
 *
 * Failure (0): a NULL or empty path; a path or record the library cannot read or write (unmapped,
 * no-access or guard pages, a path without a terminator in readable memory); a path of more than
 * 32766 characters; a path without a backslash or ending in one; a path whose directory entry is a
 * directory (a directory's own path, or a pattern whose first match is one: files only); a parent
 * directory that cannot be opened (missing, access denied, relative, too long once converted to the
 * native form); a name the directory does not hold; a failed allocation.
 *
 * Last error: the library sets no value of its own, and its own steps (the native directory calls,
 * closing the directory, releasing its copies, the token and redirection switches and their undoing)
 * leave the thread's value as it was. After a 0 the value is therefore normally the one the thread
 * had before the call: it is never clobbered by the library's clean-up, but it does not say why the
 * query failed, and callers must not read a reason from it.
 *
 * Thread safety: any thread may call it at any time. Impersonation and file-system redirection are
 * switched on the calling thread only and only for the call, so concurrent calls on other threads
 * are unaffected. The entry points looked up at first use are published safely to every thread. */
QEL_API(int) QGetFileInfo(const wchar_t *path, FileInfoRecord *record, HANDLE token);

#endif /* QEL_FILEINFO_H */
