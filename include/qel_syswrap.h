/* Operating-system layer: waits, threads, handles, files, directories and the module's path.
 *
 * Most exports pass their arguments to one system call and return its result with its last-error
 * value. T exports take wide names; Q exports that take a name take narrow (multibyte) names,
 * converted by the runtime's current locale (QFindFirstFile is the exception: it takes a wide path).
 *
 * Bad input never reaches the system where the system could fault on it: a name that is NULL or
 * cannot be read to its terminator, an address the call must write to that is NULL or cannot be
 * written (an optional one that is not NULL and cannot be written), security attributes or a handle
 * array (for its count) that cannot be read, or a start routine that is not in executable memory
 * give the export's failure value with ERROR_INVALID_PARAMETER; a wide name without a terminator
 * within 32767 characters gives it with ERROR_FILENAME_EXCED_RANGE. A narrow name that is NULL,
 * empty or cannot be converted gives the narrow export's failure value (INVALID_HANDLE_VALUE, 0, or
 * -1 for QRenameFile) without a system call; where two names are converted and the second fails,
 * the first copy is released. QFindNextFile and QFindClose refuse a search handle that is
 * INVALID_HANDLE_VALUE or cannot be read with ERROR_INVALID_HANDLE, as the system refuses one it
 * does not know. The buffer of TGetModuleFileName and QGetModuleFileName must be writable for its
 * whole capacity.
 *
 * TRenameFile and QRenameFile follow the runtime's convention (0 success, -1 failure with errno;
 * QRenameFile's errno for a name it cannot convert is EINVAL, or ENOMEM for lack of memory);
 * every other file export the system's (nonzero success, 0 failure, INVALID_HANDLE_VALUE for
 * handles).
 *
 * Last-error values: after a system call, the system's (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
 * ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_ALREADY_EXISTS ...), never overwritten by the
 * library's clean-up. Refused before a call: ERROR_INVALID_PARAMETER for a NULL the call needs
 * (TRenameFile sets errno to EINVAL instead); for a narrow name, ERROR_INVALID_NAME (NULL or
 * empty), ERROR_NO_UNICODE_TRANSLATION (not valid in the current locale) or ERROR_NOT_ENOUGH_MEMORY
 * (no memory for the wide copy), and QRenameFile then also sets errno to EINVAL.
 * QGetModuleFileName: ERROR_INSUFFICIENT_BUFFER for capacity 0 or a shortened path,
 * ERROR_NOT_ENOUGH_MEMORY when its temporary buffer cannot be allocated.
 *
 * Threads: every export may be called from any thread, also at once; none keeps state between
 * calls. errno and the last-error value are the calling thread's. The narrow exports convert with
 * the runtime's current locale, which setlocale changes for the whole process. Handles are the
 * system's: one thread must not close a handle (QCloseHandle, QFindClose) that another still uses,
 * and QTerminateThread stops a thread wherever it is, locks it holds included. */
#ifndef QEL_SYSWRAP_H
#define QEL_SYSWRAP_H

#include <windows.h>

#include "qel_base.h"

/* The thread routine QCreateThread starts: the system's LPTHREAD_START_ROUTINE (stdcall). */
typedef LPTHREAD_START_ROUTINE QelThreadRoutine;

/* ---- waits, threads, handles */
QEL_API(DWORD) QWaitForSingleObject(HANDLE handle, DWORD timeout_ms);
QEL_API(DWORD) QWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all,
                                       DWORD timeout_ms);
QEL_API(HANDLE) QCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                              QelThreadRoutine start, void *parameter, DWORD creation_flags,
                              DWORD *thread_id);
QEL_API(BOOL) QTerminateThread(HANDLE thread, DWORD exit_code);
QEL_API(BOOL) QGetExitCodeThread(HANDLE thread, DWORD *exit_code);
QEL_API(BOOL) QSetThreadPriority(HANDLE thread, int priority);
QEL_API(DWORD) QGetCurrentThreadId(void);
QEL_API(void) QSleep(DWORD milliseconds);
QEL_API(BOOL) QCloseHandle(HANDLE handle);

/* ---- files and directories, wide names */
QEL_API(HANDLE) TCreateFile(const wchar_t *name, DWORD desired_access, DWORD share_mode,
                            LPSECURITY_ATTRIBUTES attributes, DWORD creation_disposition,
                            DWORD flags_and_attributes, HANDLE template_file);
/* Low word of the size; 0xFFFFFFFF on failure, as the system reports it. */
QEL_API(DWORD) QGetFileSize(HANDLE file, DWORD *size_high);
QEL_API(BOOL) TMoveFile(const wchar_t *existing_name, const wchar_t *new_name);
/* Only bit 0 of flags is read. Clear: a plain move (an existing target makes it fail). Set: copy
 * over the target, then delete the source; the source is deleted only after a complete copy, and if
 * that deletion fails both files remain and the result is 0. */
QEL_API(BOOL) TMoveFileEx(const wchar_t *existing_name, const wchar_t *new_name, DWORD flags);
QEL_API(BOOL) TCopyFile(const wchar_t *existing_name, const wchar_t *new_name, BOOL fail_if_exists);
QEL_API(BOOL) TDeleteFile(const wchar_t *name);
/* 0 on success, -1 with errno on failure. */
QEL_API(int) TRenameFile(const wchar_t *old_name, const wchar_t *new_name);
/* 1 when the name exists (file or directory), else 0. */
QEL_API(int) TPathFileExists(const wchar_t *name);
/* Nonzero on success; 1, with the last-error value left at ERROR_ALREADY_EXISTS (183), when a
 * directory or a file of that name already exists. */
QEL_API(BOOL) TCreateDirectory(const wchar_t *name, LPSECURITY_ATTRIBUTES attributes);
/* module NULL: the process's executable. The path's length in characters, 0 on failure. The buffer
 * always holds a terminated string when capacity > 0: a path that does not fit keeps its first
 * capacity - 1 characters, and the result is then capacity. */
QEL_API(DWORD) TGetModuleFileName(HMODULE module, wchar_t *buffer, DWORD capacity);
/* Narrow form: capacity is in bytes. Returns TGetModuleFileName's result (0 also when the temporary
 * buffer cannot be allocated). The buffer always holds a terminated string when capacity > 0: a path
 * whose narrow form does not fit keeps as many whole leading characters as fit in capacity - 1 bytes
 * and the last-error value is then ERROR_INSUFFICIENT_BUFFER; a character the current locale cannot
 * express is written as '?'. */
QEL_API(DWORD) QGetModuleFileName(HMODULE module, char *buffer, DWORD capacity);
QEL_API(HANDLE) QFindFirstFile(const wchar_t *pattern, WIN32_FIND_DATAW *find_data);
QEL_API(BOOL) QFindNextFile(HANDLE search, WIN32_FIND_DATAW *find_data);
QEL_API(BOOL) QFindClose(HANDLE search);

/* ---- files and directories, narrow names */
QEL_API(HANDLE) QCreateFile(const char *name, DWORD desired_access, DWORD share_mode,
                            LPSECURITY_ATTRIBUTES attributes, DWORD creation_disposition,
                            DWORD flags_and_attributes, HANDLE template_file);
QEL_API(BOOL) QMoveFile(const char *existing_name, const char *new_name);
QEL_API(BOOL) QCopyFile(const char *existing_name, const char *new_name, BOOL fail_if_exists);
QEL_API(BOOL) QDeleteFile(const char *name);
QEL_API(int) QRenameFile(const char *old_name, const char *new_name);
QEL_API(BOOL) QCreateDirectory(const char *name, LPSECURITY_ATTRIBUTES attributes);

#endif /* QEL_SYSWRAP_H */
