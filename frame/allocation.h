// The system calls behind the library's allocation routines, in one place.
//
// Qmalloc, Qcalloc, Qrealloc, Qfree, QmallocX and QfreeX are the allocation seam: they are defined
// once per link-time flavour (frame/seams/). The DLL's flavour is these calls and nothing else; the
// static library's wraps them in the seam that lets a test fail an allocation and count the blocks
// alive (frame/seams.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace qel::allocation {

inline void *HeapBlock(uint32_t size) { return std::malloc(size); }
inline void *ZeroedHeapBlock(uint32_t count, uint32_t size) { return std::calloc(count, size); }
// The runtime's realloc: a NULL block allocates, size 0 releases the block and answers NULL.
inline void *ResizedHeapBlock(void *block, uint32_t size) { return std::realloc(block, size); }
inline void ReleaseHeapBlock(void *block) { std::free(block); }

// Committed, zero-filled, execute-read-write pages.
inline void *Pages(uint32_t size) { return VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_EXECUTE_READWRITE); }
inline bool ReleasePages(void *base) { return VirtualFree(base, 0, MEM_RELEASE) != 0; }

}  // namespace qel::allocation
