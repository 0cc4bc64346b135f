// A read from a descriptor that gives up after a bound: a test that waits
// for bytes fails with a message when none come, rather than by the test
// runner's timeout. Safe on any thread; keeps nothing.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

// How long a test waits for bytes another thread or process is to write.
inline constexpr std::chrono::milliseconds kReadBound{10000};

// What read() returns once `descriptor` is readable; -1 with errno
// ETIMEDOUT when it is not within `bound`.
inline ssize_t readWithin(int descriptor, void* buffer, std::size_t size,
                          std::chrono::milliseconds bound = kReadBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    pollfd readable{descriptor, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) break;
    return ::read(descriptor, buffer, size);
  }
  errno = ETIMEDOUT;
  return -1;
}
