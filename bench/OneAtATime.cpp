/*
 * Measures in two phases after one unrecorded push: the first keeps wall times, the second memory
 * peaks. The push index and the record of served extensions carry over between them, and both
 * print onto one output line.
 */
#include "bench/OneAtATime.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "bench/Processes.h"
#include "bench/Statistics.h"

namespace bench {

void timeOneAtATime(pid_t phone, const OneAtATime& plan,
                    const std::function<void(std::size_t index)>& send) {
  send(0);  // Opens the connections and warms the page cache.
  std::vector<double> perPush;
  perPush.reserve(plan.timed);
  std::size_t index = 1;
  ServedExtensions served(phone);
  for (; index <= plan.timed; ++index) {
    // Comes before the clock starts, so the wait stays out of the push's time.
    if (plan.cold) served.awaitTheirEnd();
    const Clock::time_point start = Clock::now();
    send(index);
    perPush.push_back(microsecondsSince(start, Clock::now()));
  }
  std::printf("%.1f %.1f %.1f", mean(perPush), percentile(perPush, 0.5), percentile(perPush, 0.99));
  if (plan.sampled == 0) {
    std::printf("\n");
    return;
  }

  const pid_t launcher = launcherOf(phone);
  if (launcher < 0) fail("the phone runs no extension launcher");
  long launcherPeak = 0;
  std::vector<double> extensionPeaks;
  // With 100 timed and 5 sampled pushes, index enters at 101 and stops before 106.
  for (const std::size_t end = index + plan.sampled; index < end; ++index) {
    if (plan.cold) served.awaitTheirEnd();
    std::atomic<bool> done{false};
    FootprintSampler sampler(phone);
    // At least one sample a push, however late this thread starts: a warm
    // push may be over before it runs.
    std::thread watcher([&] {
      do {
        sampler.sample();
        if (const std::optional<Footprint> own = footprintOf(launcher)) {
          launcherPeak = std::max(launcherPeak, own->privateKiB);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      } while (!done.load());
    });
    send(index);
    done.store(true);
    // Must precede reading the peaks: the watcher updates sampler and launcherPeak without a lock.
    watcher.join();
    extensionPeaks.push_back(static_cast<double>(sampler.childPeak()));
  }
  if (launcherPeak == 0) fail("the extension launcher was gone");
  const double extensionPeak = median(extensionPeaks);
  // A push during which no extension was seen counts as 0; peaks of 0, 0, 900, 910 and 950 still
  // give 900.
  if (extensionPeak == 0) fail("no extension process was seen during the sampled pushes");
  std::printf(" %ld %.0f\n", launcherPeak, extensionPeak);
}

}  // namespace bench
