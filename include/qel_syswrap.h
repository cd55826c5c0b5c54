/* Operating-system layer: waits, threads, handles, files, directories and the module's path.
 *
 * Most exports pass their arguments to one system call and return its result with its last-error
 * value. T exports take wide names; Q exports that take a name take narrow (multibyte) names,
 * converted by the runtime's current locale (QFindFirstFile is the exception: it takes a wide path).
 *
 * Bad input never reaches the system where the system could fault on it: a NULL name, a NULL
 * address that the call must write to, a NULL start routine or a NULL handle array with a nonzero
 * count give the export's failure value with ERROR_INVALID_PARAMETER. A narrow name that is NULL,
 * empty or cannot be converted gives the narrow export's failure value (INVALID_HANDLE_VALUE, 0, or
 * -1 for QRenameFile) without a system call; where two names are converted and the second fails,
 * the first copy is released.
 *
 * TRenameFile and QRenameFile follow the runtime's convention (0 success, -1 failure with errno;
 * QRenameFile's errno for a name it cannot convert is EINVAL, or ENOMEM for lack of memory);
 * every other file export the system's (nonzero success, 0 failure, INVALID_HANDLE_VALUE for
 * handles). */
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
