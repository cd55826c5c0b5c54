// The library's attach and detach work as a whole: the frame's, with the subsystems' own work run
// inside it. The one entry for the DLL's entry point and for programs that link the library's code
// statically (they get no DllMain call): both call AttachLibrary and DetachLibrary.
#pragma once

#include "frame/frame_internal.h"
#include "sharedheap/sharedheap_internal.h"

namespace qel {

inline constexpr SubsystemStartup kLibrarySubsystems = {&InitSharedHeapGlobals,
                                                        &ReleaseSharedHeapGlobals};

inline void AttachLibrary() { LibraryAttach(&kLibrarySubsystems); }
// process_exit: the process is ending rather than unloading the library.
inline void DetachLibrary(bool process_exit) { LibraryDetach(process_exit); }

}  // namespace qel
