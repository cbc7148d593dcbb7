#pragma once
// Giving memory back to the system after large work. The allocator keeps
// what a burst freed: in one arena per thread that ever allocated (up to
// eight per core, so over a hundred here with the blocking pool), and above
// a threshold that grows with every large block freed, so that a 100 MB tape
// or a large session list stays resident long after it is gone. The program
// bounds the arenas and fixes the threshold once at start, and returns the
// free pages after large work and on every cycle of the background loop.

namespace quaverlin::platform {

// At most four arenas; blocks of 1 MiB and more come straight from the
// system and go back when freed. Once, first thing in main.
void configure_memory_return();

// Returns the allocator's free pages (of every arena) to the system. Takes
// a few milliseconds on a large heap: after large work, not per call.
void return_free_memory();

}  // namespace quaverlin::platform
