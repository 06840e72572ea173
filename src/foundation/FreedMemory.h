#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "foundation/Worker.h"

// Gives the pages of freed heap memory back to the system. The C library keeps what a peak freed (a large
// subscription's parse leaves tens of megabytes of it), so without this the process holds its high-water
// mark for the rest of its life. Costs a walk of the heap: for after a peak, not for every free.
// Does nothing where the C library offers no such call.
namespace freedMemory {
void giveBack();

// Blocks of this size and over get pages of their own, which go back to the system when the block is freed.
// The C library otherwise raises this bound to the largest block freed so far (up to 32 MB), so after the
// first large subscription text every later one is carved from the heap, and what it leaves there stays.
inline constexpr int kOwnPagesFrom = 1024 * 1024;
// Fixes that bound: called once, at the start of the process.
void keepLargeBlocksApart();

// releaseInWorker for a value whose end frees a peak (a node list, what a latency test left): once it is
// destroyed, the freed pages go back to the system, on the same worker.
template <typename T>
void releaseInWorkerAndGiveBack(T&& value)
{
    auto box = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    startInWorkerPool([box = std::move(box)]() mutable {
        box.reset();
        giveBack();
    });
}
}  // namespace freedMemory
