// Hands back to the system the private memory a process holds but will never
// read again: the free pages of its heap, and the pages of the main thread's
// stack below the caller's frame, which hold only calls that have returned
// (a forked process inherits all of its parent's). Either kind is counted as
// the process's own memory until then, and costs nothing to fault in afresh
// when it is used again. Call on the main thread while the process runs that
// one thread, off any push's way: it reads /proc/self/maps once.
#pragma once

namespace UnusedMemory {

// Never fails: memory it cannot hand back is merely kept.
void release();

}  // namespace UnusedMemory
