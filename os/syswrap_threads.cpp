// Waits, threads and handles: one system call each. Only pointers the system would fault on are
// refused before the call.
#include <windows.h>

#include "os/os_internal.h"
#include "qel_syswrap.h"

using qel::MissingArgument;

QEL_API(DWORD) QWaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  return WaitForSingleObject(handle, timeout_ms);
}

QEL_API(DWORD)
QWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD timeout_ms) {
  if (count != 0 && MissingArgument(handles)) return WAIT_FAILED;
  return WaitForMultipleObjects(count, handles, wait_all, timeout_ms);
}

QEL_API(HANDLE)
QCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, QelThreadRoutine start,
              void *parameter, DWORD creation_flags, DWORD *thread_id) {
  // A thread started at address 0 would take the whole process down with it.
  if (MissingArgument(reinterpret_cast<const void *>(start))) return nullptr;
  return CreateThread(attributes, stack_size, start, parameter, creation_flags, thread_id);
}

QEL_API(BOOL) QTerminateThread(HANDLE thread, DWORD exit_code) {
  return TerminateThread(thread, exit_code);
}

QEL_API(BOOL) QGetExitCodeThread(HANDLE thread, DWORD *exit_code) {
  if (MissingArgument(exit_code)) return FALSE;
  return GetExitCodeThread(thread, exit_code);
}

QEL_API(BOOL) QSetThreadPriority(HANDLE thread, int priority) {
  return SetThreadPriority(thread, priority);
}

QEL_API(DWORD) QGetCurrentThreadId(void) { return GetCurrentThreadId(); }

QEL_API(void) QSleep(DWORD milliseconds) { Sleep(milliseconds); }

QEL_API(BOOL) QCloseHandle(HANDLE handle) { return CloseHandle(handle); }
