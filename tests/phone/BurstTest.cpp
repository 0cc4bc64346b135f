// The phone under load, end to end: bursts of wake pushes far larger than the
// host's window, against a wake server on loopback that answers at once and
// against one that takes 2 s over each answer. Each checks outcomes only:
// every push is shown exactly once and rewritten by the extension, the host
// and its extension process stay in flat memory, and no push runs out of time
// while it waits for room. They take minutes, not seconds, so they run only
// when RAVELWICK_BURST_PUSHES and RAVELWICK_SLOW_BURST_PUSHES give their push
// counts (the release preset of the check gate sets 100000 and 2000); without
// a count the test is skipped.

#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TestCertificates.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* kThreeWaiting =
    "3 texts are waiting to go out. Tap if they don't send by themselves.";
// The most pushes the host hands its extension at once.
constexpr std::size_t kWindow = 64;
// How far the footprint may move between the first thousand pushes and the
// end of a burst.
constexpr std::size_t kFlatBytes = std::size_t(2) << 20;
constexpr std::size_t kFirstPushes = 1000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A push count from the environment; 0 when unset or not a number.
std::size_t pushCount(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? 0 : std::strtoull(text, nullptr, 10);
}

// An HTTPS wake server on 127.0.0.1 that answers every seen report with
// {"waiting":3} after `delay`, serving up to `connections` connections at
// once (a thread each: libcurl opens one per transfer over HTTP/1.1). Counts
// the answers and the most requests it held at once. Destroying it cuts
// pending delays short, stops it and joins its threads.
class WakeServer {
 public:
  WakeServer(const TestIdentity& identity, milliseconds delay, std::size_t connections)
      : server_(identity.certificateFile.c_str(), identity.privateKeyFile.c_str()), delay_(delay) {
    if (!server_.is_valid()) throw std::runtime_error("wake server: bad certificate");
    server_.new_task_queue = [connections] { return new httplib::ThreadPool(connections); };
    // One connection carries many requests; an idle one is closed soon.
    server_.set_keep_alive_max_count(1'000'000);
    server_.set_keep_alive_timeout(5);
    server_.Post("/api/v1/wake/seen", [this](const httplib::Request&, httplib::Response& response) {
      answer(response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("wake server: cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~WakeServer() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    server_.stop();
    thread_.join();
  }

  WakeServer(const WakeServer&) = delete;
  WakeServer& operator=(const WakeServer&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::size_t answered() const { return answered_.load(); }
  std::size_t mostHeldAtOnce() {
    std::lock_guard guard(mutex_);
    return mostHeld_;
  }

 private:
  void answer(httplib::Response& response) {
    {
      std::unique_lock lock(mutex_);
      mostHeld_ = std::max(mostHeld_, ++held_);
      stopped_.wait_for(lock, delay_, [this] { return stopping_; });
      --held_;
    }
    response.set_content(R"({"waiting":3})", "application/json");
    ++answered_;
  }

  httplib::SSLServer server_;
  const milliseconds delay_;
  int port_ = 0;
  std::atomic<std::size_t> answered_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::size_t held_ = 0;
  std::size_t mostHeld_ = 0;
  std::thread thread_;
};

// The private footprint as the phone counts it: resident anonymous plus
// shared-memory pages. Nothing once the process is gone.
std::optional<std::size_t> privateFootprint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string field;
  std::size_t bytes = 0;
  int found = 0;
  while (status >> field) {
    std::size_t kilobytes = 0;
    if ((field == "RssAnon:" || field == "RssShmem:") && status >> kilobytes) {
      bytes += kilobytes * 1024;
      ++found;
    }
    std::getline(status, field);
  }
  if (found != 2) return std::nullopt;
  return bytes;
}

// A wake push of line `line`, whose banner the extension rewrites.
std::string wakePush(const std::string& origin, std::size_t line) {
  const JSONValue push = {{"aps",
                           {{"alert", {{"title", "Ravelwick"}, {"body", "Texts are waiting"}}},
                            {"mutable-content", 1}}},
                          {"rvk", "wake"},
                          {"o", origin},
                          {"d", "device-1"},
                          {"r", "receipt-" + std::to_string(line)}};
  return push.dump() + "\n";
}

// Tallies the shown lines of a burst of `count` pushes: each must be a
// rewritten push of a line of the burst, shown once. Keeps the first few
// wrong lines to report.
class ShownTally {
 public:
  explicit ShownTally(std::size_t count) : seen_(count + 1, false) {}

  void add(const std::string& line) {
    ++lines_;
    const std::optional<JSONValue> shown = JSONSerialization::JSONObjectWithData(line);
    const JSONValue* number =
        shown && shown->is_object() && shown->contains("line") ? &shown->at("line") : nullptr;
    if (number == nullptr || !number->is_number_unsigned() ||
        number->get<std::size_t>() >= seen_.size() || number->get<std::size_t>() == 0) {
      wrong("not a shown push of the burst", line);
      return;
    }
    const std::size_t index = number->get<std::size_t>();
    if (seen_[index]) {
      wrong("shown twice", line);
      return;
    }
    seen_[index] = true;
    if (shown->value("via", "") != "extension" || shown->value("body", "") != kThreeWaiting) {
      wrong("not rewritten", line);
      return;
    }
    ++rewritten_;
  }

  std::size_t lines() const { return lines_; }
  std::size_t rewritten() const { return rewritten_; }
  std::size_t wrongLines() const { return wrong_; }
  const std::string& examples() const { return examples_; }

 private:
  void wrong(const char* why, const std::string& line) {
    if (++wrong_ <= 5) examples_ += std::string(why) + ": " + line.substr(0, 300) + "\n";
  }

  std::vector<bool> seen_;
  std::size_t lines_ = 0;
  std::size_t rewritten_ = 0;
  std::size_t wrong_ = 0;
  std::string examples_;
};

class BurstTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // What a burst left behind, read while the host still had its extension.
  struct Burst {
    explicit Burst(std::size_t count) : tally(count) {}
    ShownTally tally;
    // Host plus extension, once kFirstPushes were shown and once all were.
    std::optional<std::size_t> footprintAtFirst, footprintAtEnd;
    std::size_t extensionsSeen = 0;
    std::optional<int> exitStatus;
    std::string errorText;
  };

  // Feeds `count` wake pushes to one host as fast as it takes them, reads
  // every shown line beside, and ends the run.
  static Burst run(const WakeServer& server, std::size_t count,
                   std::vector<std::string> moreArguments = {}) {
    Burst burst(count);
    std::vector<std::string> arguments = {"--ca-file", certificates_->authorityFile()};
    arguments.insert(arguments.end(), moreArguments.begin(), moreArguments.end());
    HostProcess host(RAVELWICK_HOST_BINARY, arguments, {"LANG=C"});
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
      std::string batch;
      for (std::size_t line = 1; line <= count && !writeFailed; ++line) {
        batch += wakePush(server.origin(), line);
        if (batch.size() < 64 * 1024 && line < count) continue;
        // The host takes input only as it shows pushes: a batch may wait.
        if (!host.write(batch, milliseconds(120'000))) writeFailed = true;
        batch.clear();
      }
    });

    std::vector<pid_t> extensions;
    const auto footprint = [&]() -> std::optional<std::size_t> {
      const std::vector<pid_t> children = host.extensionProcesses();
      if (children.size() != 1) return std::nullopt;
      if (std::find(extensions.begin(), extensions.end(), children[0]) == extensions.end()) {
        extensions.push_back(children[0]);
      }
      const std::optional<std::size_t> hostBytes = privateFootprint(host.pid());
      const std::optional<std::size_t> extensionBytes = privateFootprint(children[0]);
      if (!hostBytes || !extensionBytes) return std::nullopt;
      return *hostBytes + *extensionBytes;
    };
    while (burst.tally.lines() < count) {
      // No single answer takes more than seconds; a minute means a push is lost.
      const std::optional<std::string> line = host.readLine(milliseconds(60'000));
      if (!line) break;
      burst.tally.add(*line);
      if (burst.tally.lines() == std::min(kFirstPushes, count))
        burst.footprintAtFirst = footprint();
    }
    if (burst.tally.lines() == count) burst.footprintAtEnd = footprint();
    burst.extensionsSeen = extensions.size();
    writeFailed = writeFailed || burst.tally.lines() < count;  // Stops a writer left waiting.
    writer.join();
    HostProcess::Result rest = host.finish(milliseconds(30'000));
    for (const std::string& line : rest.lines) burst.tally.add(line);
    burst.exitStatus = rest.exitStatus;
    burst.errorText = rest.errorText;
    return burst;
  }

  static void expectEveryPushRewrittenOnce(const Burst& burst, std::size_t count) {
    EXPECT_EQ(burst.tally.lines(), count);
    EXPECT_EQ(burst.tally.rewritten(), count) << burst.tally.examples();
    EXPECT_EQ(burst.tally.wrongLines(), 0u) << burst.tally.examples();
    EXPECT_EQ(burst.exitStatus, 0);
    // One extension process served the whole burst, and nothing ended it.
    EXPECT_EQ(burst.extensionsSeen, 1u);
    EXPECT_EQ(burst.errorText, "");
  }

  static TestCertificates* certificates_;
};

TestCertificates* BurstTest::certificates_ = nullptr;

TEST_F(BurstTest, AHugeBurstIsRewrittenPushByPushInFlatMemory) {
  const std::size_t count = pushCount("RAVELWICK_BURST_PUSHES");
  if (count == 0) GTEST_SKIP() << "set RAVELWICK_BURST_PUSHES (the release check sets 100000)";
  WakeServer server(certificates_->loopback(), milliseconds(0), 2 * kWindow);
  // Every exchange is written to an archive as well: it streams, so memory
  // stays as flat as without it.
  char directory[] = "/tmp/ravelwick-burst-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string archive = std::string(directory) + "/burst.har";

  const Burst burst = run(server, count, {"--har", archive});
  expectEveryPushRewrittenOnce(burst, count);
  EXPECT_EQ(server.answered(), count);
  {
    std::ifstream file(archive);
    std::size_t entries = 0;
    for (std::string line; std::getline(file, line);) {
      entries += line.find("\"_push\"") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(entries, count);
  }
  std::remove(archive.c_str());
  ::rmdir(directory);
  ASSERT_TRUE(burst.footprintAtFirst && burst.footprintAtEnd);
  if (kSanitized) return;  // Shadow memory and quarantine are not the product's.
  EXPECT_LE(*burst.footprintAtEnd, *burst.footprintAtFirst + kFlatBytes)
      << "host + extension after " << kFirstPushes << " pushes: " << *burst.footprintAtFirst
      << " bytes; after " << count << ": " << *burst.footprintAtEnd;
}

TEST_F(BurstTest, PushesWaitingForRoomBehindASlowServerKeepTheirTime) {
  const std::size_t count = pushCount("RAVELWICK_SLOW_BURST_PUSHES");
  if (count == 0) GTEST_SKIP() << "set RAVELWICK_SLOW_BURST_PUSHES (the release check sets 2000)";
  // Every answer takes 2 s: without the window, pushes queued behind the
  // ones in flight would run out of time before their turn.
  WakeServer server(certificates_->loopback(), milliseconds(2000), 2 * kWindow);

  const Burst burst = run(server, count);
  expectEveryPushRewrittenOnce(burst, count);
  EXPECT_EQ(server.answered(), count);
  EXPECT_LE(server.mostHeldAtOnce(), kWindow);
}

}  // namespace
