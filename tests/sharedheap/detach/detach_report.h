// What the detach test DLL's detach routine saw, written into the loading program's memory.
#pragma once

#include <windows.h>

struct DetachReport {
  HANDLE watcher;               // the loading program's handle of the watcher thread
  LONG closes;                  // last handles closed in the detach routine of a FreeLibrary
  LONG watcher_alive_after_close;  // ...after which the watcher was still there
};

// int DetachDllOpen(const char *heap_name, DetachReport *report): opens the DLL's one heap handle.
using DetachDllOpenFn = int(__cdecl *)(const char *heap_name, DetachReport *report);
