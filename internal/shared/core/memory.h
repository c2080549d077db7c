// What the allocator holds and does not use.
#pragma once

namespace core {

// Returns the allocator's free memory to the system: what a burst of work
// (the connections of a burst, the first reading of a large folder) took
// and let go of stops counting as resident.
void GiveBackMemory();

}  // namespace core
