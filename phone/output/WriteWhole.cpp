#include "phone/output/WriteWhole.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

bool writeWholeUnlessStopped(int descriptor, std::string_view text, int stop, WriteFunction write) {
  // A pipe or terminal that polls writable takes PIPE_BUF bytes without
  // blocking, so whoever signals `stop` can always end a wait for a reader
  // who has paused.
  constexpr std::size_t kChunk = 4096;
  std::size_t done = 0;
  while (done < text.size()) {
    pollfd waits[2] = {{descriptor, POLLOUT, 0}, {stop, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (waits[1].revents != 0) {
      errno = ECANCELED;
      return false;
    }
    const std::size_t length = std::min(kChunk, text.size() - done);
    const ssize_t wrote = write(descriptor, text.data() + done, length);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (wrote == 0) errno = EIO;
    return false;
  }
  return true;
}
