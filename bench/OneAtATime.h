// Times pushes sent to a running phone one at a time, however they reach it
// (a line on its standard input, a request to its push-service endpoint):
// the caller's `send` hands over push `index` and returns once that push's
// shown line has arrived, on the calling thread. The phone's extension
// launcher and extension processes are watched from /proc by a thread of
// this unit's own, which has stopped before `timeOneAtATime` returns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace bench {

struct OneAtATime {
  std::size_t timed = 0;    // Pushes timed, after one unrecorded push.
  std::size_t sampled = 0;  // Further pushes with the footprints sampled.
  // Each push waits until the phone runs no extension process (the phone is
  // run so that an idle extension ends at once): every push is a cold one.
  bool cold = false;
};

// Prints "MEAN P50 P99" microseconds per timed push and, when pushes are
// sampled, "LAUNCHER EXTENSION": the launcher's peak private footprint over
// the sampled pushes and the median over them of the extension process's
// peak private footprint during the push (KiB, sampled every 0.5 ms and at
// least once a push; the sampling takes no part in the times). Fails when
// neither was seen.
void timeOneAtATime(pid_t phone, const OneAtATime& plan,
                    const std::function<void(std::size_t index)>& send);

}  // namespace bench
