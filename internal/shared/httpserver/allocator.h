// The memory allocator as a server with a thread per connection needs it:
// what a burst of connections took is given back once it has passed.
#pragma once

namespace httpserver {

// One malloc arena for the whole process. By default every new thread may
// get an arena of its own (up to eight per core); a burst of connection
// threads spreads its peak over them, and what an arena other than the
// main one took stays resident after the trim (even two arenas keep about
// half of a burst's peak). In the one arena the trim after a burst
// (GiveBackMemory) reaches all of it. The price is the arena's lock under
// many busy connections at once (benchmarks with 64 and more connections
// lose requests/s), which a desktop's few connections do not meet; the
// per-thread caches keep most small allocations off it. Call it first,
// before any thread starts: arenas made before it stay in use.
void SetUpAllocator();

// Returns the allocator's free memory to the system; the server calls it
// once the connections of a burst have ended.
void GiveBackMemory();

}  // namespace httpserver
