// Waits, threads and handles: one system call each. Only what the system would fault on is refused
// before the call.
#include <windows.h>

#include "os/os_internal.h"
#include "qel_syswrap.h"

using qel::UnreadableArgument;
using qel::UnreadableSecurity;
using qel::UnwritableArgument;
using qel::UnwritableOptional;

QEL_API(DWORD) QWaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  return WaitForSingleObject(handle, timeout_ms);
}

QEL_API(DWORD)
QWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD timeout_ms) {
  // The system copies the handles in the caller's process; a count above what it takes it refuses
  // before reading any.
  if (count != 0 && (handles == nullptr || count <= MAXIMUM_WAIT_OBJECTS) &&
      UnreadableArgument(handles, count * sizeof(HANDLE))) {
    return WAIT_FAILED;
  }
  return WaitForMultipleObjects(count, handles, wait_all, timeout_ms);
}

QEL_API(HANDLE)
QCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, QelThreadRoutine start,
              void *parameter, DWORD creation_flags, DWORD *thread_id) {
  // A thread started anywhere but in code would take the whole process down with it; the thread
  // identifier is written after the thread exists.
  if (!qel::IsExecutableMemory(reinterpret_cast<const void *>(start))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (UnreadableSecurity(attributes) || UnwritableOptional(thread_id, sizeof *thread_id)) return nullptr;
  return CreateThread(attributes, stack_size, start, parameter, creation_flags, thread_id);
}

QEL_API(BOOL) QTerminateThread(HANDLE thread, DWORD exit_code) {
  return TerminateThread(thread, exit_code);
}

QEL_API(BOOL) QGetExitCodeThread(HANDLE thread, DWORD *exit_code) {
  if (UnwritableArgument(exit_code, sizeof *exit_code)) return FALSE;
  return GetExitCodeThread(thread, exit_code);
}

QEL_API(BOOL) QSetThreadPriority(HANDLE thread, int priority) {
  return SetThreadPriority(thread, priority);
}

QEL_API(DWORD) QGetCurrentThreadId(void) { return GetCurrentThreadId(); }

QEL_API(void) QSleep(DWORD milliseconds) { Sleep(milliseconds); }

QEL_API(BOOL) QCloseHandle(HANDLE handle) { return CloseHandle(handle); }
