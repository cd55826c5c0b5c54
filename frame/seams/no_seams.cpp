// The seams as the DLL has them: every allocation proceeds, nothing is counted, no window. No
// control function exists here, so nothing can switch them.
#include "frame/seams.h"

namespace qel::seam {

bool AllocationMayProceed(Pool) { return true; }

void CountBlocks(Pool, int32_t) {}

void Exchange64Window() {}

}  // namespace qel::seam
