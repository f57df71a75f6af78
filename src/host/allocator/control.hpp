#pragma once

// The running allocator's controls, where jemalloc is the allocator; where it is not
// (sanitizer and fuzz builds run on their own) each does nothing, or the C library's
// nearest equivalent. The allocator's standing settings are in malloc_conf.cpp beside this.
//
// Thread use: share_workers_arena() binds the calling thread only; a FreedMemoryHold is
// used by one thread at a time (the door's trim strand).

#include <sys/types.h>

#include <vector>

namespace host::allocator {

// The worker pool's threads take turns at the commands, and each thread has an arena of the
// allocator to itself: a command's memory, once freed, waited in the arena of whichever
// thread ran it, while the next call of the command, run by another thread, faulted in fresh
// memory. Each worker calls this once as it starts: the workers share one arena.
void share_workers_arena();

// Hands the free memory of every arena back to the system at once (the C library's trim
// where jemalloc is not the allocator), whatever hold or decay is in force. Thread-safe.
void give_back_freed();

// The allocator's hold on freed memory while large answers follow one another. Its decay
// hands freed pages back bit by bit as they age, and a read that follows finds much of the
// last one's memory gone and faults it all in again, while the purges interrupt every
// thread of the process. So, from the first large answer on, freed pages stay; once no
// large answer has come for a while they all go back at once and the allocator decays as
// before.
class FreedMemoryHold {
  public:
    // Keeps freed pages from now on (again only after give_back()).
    void hold();
    // Hands the free memory of the heap back to the system at once, and lets the allocator
    // decay freed pages again. jemalloc would return them by itself, but only a page at a
    // time, and not what its arenas hold below their decay threshold.
    void give_back();
    bool holding() const { return !saved_.empty(); }

  private:
    ssize_t default_ = 0;
    std::vector<ssize_t> saved_;  // each arena's own decay before the hold
};

}  // namespace host::allocator
