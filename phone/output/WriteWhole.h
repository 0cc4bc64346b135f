// Writing to a descriptor that may belong to a reader who has paused (a pipe,
// a terminal), without ever blocking in write(2): the wait happens in poll,
// beside a descriptor that ends it. For threads that own their descriptor's
// writing; pure system calls otherwise.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

// What puts bytes on the descriptor: ::write, or a test's stand-in that
// writes less than asked or fails.
using WriteFunction = ssize_t (*)(int descriptor, const void* bytes, std::size_t size);

// Writes all of `text` to `descriptor`, in pieces no larger than a pipe
// takes at once when it polls writable, so that a write never waits. A
// descriptor left non-blocking by whoever opened it is waited for the same
// way. True once everything is written; false, with errno set, when a write
// fails or `stop` becomes readable first (ECANCELED).
bool writeWholeUnlessStopped(int descriptor, std::string_view text, int stop,
                             WriteFunction write = ::write);
