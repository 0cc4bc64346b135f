// The bare libcurl floor under the host's numbers: the same POSTs through one
// libcurl multi handle on one thread, a fresh easy handle per request as the
// platform's session makes one per transfer, HTTP/2 over TLS with the
// connection reused, and nothing else (no push parsing, no threads, no
// output). What the host costs beyond this is ours; what this costs beyond
// h2load is libcurl's.
//
//   curl-multi-peer latency N URL CAFILE     one request at a time; prints
//                                            mean, p50, p99 microseconds
//   curl-multi-peer handoff N URL CAFILE     as latency, but the multi handle
//                                            runs on a thread of its own in
//                                            curl_multi_poll: each request is
//                                            handed to it and woken with
//                                            curl_multi_wakeup, and its answer
//                                            handed back to the calling
//                                            thread, as a request crosses
//                                            inside the extension from the
//                                            thread that reads the phone's
//                                            message to the HTTP client's
//                                            callback thread and back
//   curl-multi-peer cold N URL CAFILE        the same with a fresh TLS
//                                            connection for every request
//                                            (none reused): the floor under
//                                            a cold push in a running phone
//   curl-multi-peer quiet N URL CAFILE       the same, each request after
//                                            the quiet spell the phone's
//                                            cold push comes after (0.1 s
//                                            with nothing to do)
//   curl-multi-peer throughput N C URL CAFILE  at most C in flight; prints
//                                            requests per second
//   curl-multi-peer steady N C URL CAFILE    the same after an unrecorded
//                                            warm-up at that concurrency;
//                                            prints requests per second and
//                                            this process's CPU time (user +
//                                            system) per request in
//                                            microseconds, over the timed ones
// Exits 1 if any request fails or answers other than 200.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/Statistics.h"
#include "platform/Foundation/NSLock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kBody[] = R"({"d":"bench-device","r":"r1"})";

// Untimed requests before a steady run, as many as bench-driver's.
constexpr long kSteadyWarmUp = 500;
// The idle time before each request of `quiet`: as long as bench-driver
// leaves a phone before each cold push, in which the CPU's caches and the
// system's scheduling forget the work before.
constexpr std::chrono::milliseconds kQuietSpell{100};

// This process's user + system time so far.
double cpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct Peer {
  Peer(const char* url, const char* caFile) : url(url), caFile(caFile) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 4L);
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
  }
  ~Peer() {
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    curl_global_cleanup();
  }

  void start(bool fresh = false) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, long{fresh});
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, long{fresh});
    // Nor a resumed TLS session: a new extension process has none to resume.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, long{!fresh});
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_multi_add_handle(multi, easy);
  }

  // Runs the multi handle until at least one request has finished; returns
  // how many did.
  int awaitFinished() {
    int finished = 0;
    while (finished == 0) {
      finished = performOnce();
      if (finished == 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    return finished;
  }

  // One pass of the multi handle; returns how many requests finished in it.
  int performOnce() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int finished = 0;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (message->data.result != CURLE_OK || status != 200) {
        std::fprintf(stderr, "curl-multi-peer: request failed (%d, status %ld)\n",
                     int(message->data.result), status);
        std::exit(1);
      }
      curl_multi_remove_handle(multi, message->easy_handle);
      curl_easy_cleanup(message->easy_handle);
      ++finished;
    }
    return finished;
  }

  // Runs `count` requests, at most `concurrency` in flight.
  void run(long count, long concurrency) {
    long started = 0;
    long finished = 0;
    for (; started < std::min(count, concurrency); ++started) start();
    while (finished < count) {
      const int now = awaitFinished();
      finished += now;
      for (int index = 0; index < now && started < count; ++index, ++started) start();
    }
  }

  const char* url;
  const char* caFile;
  CURLM* multi;
  curl_slist* headers = nullptr;
};

// The multi handle on a thread of its own that sleeps in curl_multi_poll;
// the calling thread hands it one request at a time and sleeps until the
// answer is handed back. Both hand-offs wake a sleeping thread, once each.
class HandedOff {
 public:
  explicit HandedOff(Peer& peer) : peer_(peer), thread_([this] { serve(); }) {}
  ~HandedOff() {
    {
      NSLockGuard guard(lock_);
      stopping_ = true;
    }
    curl_multi_wakeup(peer_.multi);
    thread_.join();
  }

  // Hands one request to the multi thread; returns once it has finished.
  void request() {
    {
      NSLockGuard guard(lock_);
      asked_ = true;
      answered_ = false;
    }
    curl_multi_wakeup(peer_.multi);
    NSLockGuard guard(lock_);
    while (!answered_) answer_.wait(lock_);
  }

 private:
  void serve() {
    for (;;) {
      bool start = false;
      {
        NSLockGuard guard(lock_);
        if (stopping_) return;
        start = asked_;
        asked_ = false;
      }
      if (start) peer_.start();
      if (peer_.performOnce() > 0) {
        {
          NSLockGuard guard(lock_);
          answered_ = true;
        }
        answer_.notify_one();
      }
      curl_multi_poll(peer_.multi, nullptr, 0, 1000, nullptr);
    }
  }

  Peer& peer_;
  NSLock lock_;
  std::condition_variable_any answer_;
  bool asked_ GUARDED_BY(lock_) = false;
  bool answered_ GUARDED_BY(lock_) = false;
  bool stopping_ GUARDED_BY(lock_) = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if ((mode == "latency" || mode == "cold" || mode == "quiet") && argc == 5) {
    const bool fresh = mode != "latency";
    const bool quiet = mode == "quiet";
    const long count = std::atol(argv[2]);
    Peer peer(argv[3], argv[4]);
    peer.start(fresh);  // Opens the connection (or warms the library), unrecorded.
    peer.awaitFinished();
    std::vector<double> times;
    for (long index = 0; index < count; ++index) {
      if (quiet) std::this_thread::sleep_for(kQuietSpell);
      const Clock::time_point start = Clock::now();
      peer.start(fresh);
      peer.awaitFinished();
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::printf("%.1f %.1f %.1f\n", bench::mean(times), bench::percentile(times, 0.5),
                bench::percentile(times, 0.99));
    return 0;
  }
  if (mode == "handoff" && argc == 5) {
    const long count = std::atol(argv[2]);
    Peer peer(argv[3], argv[4]);
    HandedOff handedOff(peer);
    handedOff.request();  // Opens the connection, unrecorded.
    std::vector<double> times;
    for (long index = 0; index < count; ++index) {
      const Clock::time_point start = Clock::now();
      handedOff.request();
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::printf("%.1f %.1f %.1f\n", bench::mean(times), bench::percentile(times, 0.5),
                bench::percentile(times, 0.99));
    return 0;
  }
  if ((mode == "throughput" || mode == "steady") && argc == 6) {
    const long count = std::atol(argv[2]);
    const long concurrency = std::max(1L, std::atol(argv[3]));
    Peer peer(argv[4], argv[5]);
    if (mode == "steady") peer.run(kSteadyWarmUp, concurrency);
    const double cpuBefore = cpuMicroseconds();
    const Clock::time_point start = Clock::now();
    peer.run(count, concurrency);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuMicroseconds() - cpuBefore;
    if (mode == "throughput") {
      std::printf("%.1f\n", count / seconds);
    } else {
      std::printf("%.1f %.1f\n", count / seconds, cpu / static_cast<double>(count));
    }
    return 0;
  }
  std::fputs(
      "usage: curl-multi-peer latency|handoff|cold|quiet N URL CAFILE | throughput|steady N C URL "
      "CAFILE\n",
      stderr);
  return 2;
}
