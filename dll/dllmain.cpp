// The DLL's entry point: no per-thread state, so thread notifications are switched off.
#include <windows.h>

#include "dll/library_entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(module);
      qel::AttachLibrary();
      break;
    case DLL_PROCESS_DETACH:
      // A non-NULL reserved pointer means the process is ending: the system has ended every other
      // thread already, so the detach work waits for nothing and terminates nothing.
      qel::DetachLibrary(reserved != nullptr);
      break;
    default:
      break;
  }
  return TRUE;
}
