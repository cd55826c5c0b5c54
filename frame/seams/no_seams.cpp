// The DLL's flavour of the seams: the allocation routines are the system calls and nothing else, and
// the exchange's window is empty. No seam state and no control function exist here, so nothing can
// switch anything.
#include "frame/allocation.h"
#include "frame/seams.h"
#include "qel_memory.h"

using namespace qel::allocation;

QEL_API(void *) Qmalloc(uint32_t size, uint32_t) { return HeapBlock(size); }

QEL_API(void *) Qcalloc(uint32_t count, uint32_t size, uint32_t) { return ZeroedHeapBlock(count, size); }

QEL_API(void *) Qrealloc(void *block, uint32_t size) { return ResizedHeapBlock(block, size); }

QEL_API(void) Qfree(void *block) { ReleaseHeapBlock(block); }

QEL_API(void *) QmallocX(uint32_t size, uint32_t) { return Pages(size); }

QEL_API(int) QfreeX(void *base) { return ReleasePages(base) ? 1 : 0; }

void qel::seam::Exchange64Window() {}
