// The DLL's entry point: no per-thread state, so thread notifications are switched off.
#include <windows.h>

#include "frame/frame_internal.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(module);
      qel::LibraryAttach();
      break;
    case DLL_PROCESS_DETACH:
      // Process termination and dynamic unload run the same work.
      qel::LibraryDetach();
      break;
    default:
      break;
  }
  return TRUE;
}
