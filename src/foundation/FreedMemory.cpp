#include "foundation/FreedMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace freedMemory {

void giveBack()
{
#if defined(__GLIBC__)
    // Every arena, not only the main one: the parse runs on a worker thread, whose allocations glibc
    // serves from an arena of its own.
    malloc_trim(0);
#endif
}

void keepLargeBlocksApart()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
#endif
}

}  // namespace freedMemory
