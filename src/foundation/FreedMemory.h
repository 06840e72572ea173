#pragma once

// Gives the pages of freed heap memory back to the system. The C library keeps what a peak freed (a large
// subscription's parse leaves tens of megabytes of it), so without this the process holds its high-water
// mark for the rest of its life. Costs a walk of the heap: for after a peak, not for every free.
// Does nothing where the C library offers no such call.
namespace freedMemory {
void giveBack();
}
