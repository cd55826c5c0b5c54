// A module of another team: it holds one shared heap handle and closes it in its own detach routine,
// where the loader lock is held by the closing thread.
#include <windows.h>

#include "detach_report.h"
#include "qel_sharedheap.h"

namespace {

void *Handle = nullptr;
DetachReport *Report = nullptr;

}  // namespace

extern "C" __declspec(dllexport) int __cdecl DetachDllOpen(const char *heap_name, DetachReport *report) {
  Report = report;
  Handle = QSHmalloc(heap_name, 64, 0);
  return Handle != nullptr ? 1 : 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason != DLL_PROCESS_DETACH || Handle == nullptr) return TRUE;
  QSHfree(Handle);
  Handle = nullptr;
  if (reserved == nullptr && Report != nullptr) {
    ++Report->closes;
    // The watcher cannot end by itself while this thread holds the loader lock: gone already, it
    // was terminated.
    if (Report->watcher != nullptr && WaitForSingleObject(Report->watcher, 0) == WAIT_TIMEOUT) {
      ++Report->watcher_alive_after_close;
    }
  }
  return TRUE;
}
