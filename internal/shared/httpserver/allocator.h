// The memory allocator as a server with a thread per connection needs it:
// what a burst of connections took is given back once it has passed.
#pragma once

namespace httpserver {

// Sets the allocator up so that a burst's memory can go back. By default
// every new thread may get a malloc arena of its own (up to eight per core),
// and an arena other than the main one gives back the free space at its top
// only when a large enough free merges into it; freed small blocks wait in
// the fast bins instead, and the trim after a burst leaves the tops of those
// arenas as they are, so a burst's peak stayed resident. Here the arenas
// are one per core (each lock stays uncontended), the fast bins are off (the
// per-thread caches in front of them take the small blocks anyway), so the
// last free of a burst reaches the top and shrinks it, and the top keeps a
// small pad only. Call it first, before any thread starts: arenas made
// before it keep the defaults.
void SetUpAllocator();

// Returns the allocator's free memory to the system; the server calls it
// once the connections of a burst have ended.
void GiveBackMemory();

}  // namespace httpserver
