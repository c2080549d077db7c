// The memory allocator as a server with a thread per connection needs it:
// what a burst of connections took is given back once it has passed.
#pragma once

namespace httpserver {

// Sets the allocator up so that a burst's memory can go back. By default
// every new thread may get a malloc arena of its own (up to eight per core),
// and the trim after a burst gives back only the main arena's top: the other
// arenas keep theirs, so a burst's peak stayed resident. Capping the
// arenas but keeping several means choosing between trimming their tops on
// every large free (a large reply then faults fresh pages in each time: a
// list of thousands of threads took three times as long) and keeping them
// (tens of MiB that never go back). One arena serves every thread: the trim
// gives back all of it, and large blocks stay reused while the server is
// busy. Its lock is contended only by many connections at once, which a
// desktop's own page does not open. Call it first, before any thread
// starts: arenas made before it keep the defaults.
void SetUpAllocator();

// Returns the allocator's free memory to the system; the server calls it
// once the connections of a burst have ended.
void GiveBackMemory();

}  // namespace httpserver
