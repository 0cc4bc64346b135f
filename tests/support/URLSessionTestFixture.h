// What the tests of the libcurl session share: the URLSessionTest fixture (a
// test authority for the whole suite, sessions that trust it, one request
// run to its completion), the record of completions, and bounded waits.
// Header-only; every wait gives up after kCompletionWait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Foundation/URLSession.h"
#include "tests/support/RawTLSServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TrustingConfiguration.h"

// Long enough for any loopback transfer; a completion later than this is a bug.
constexpr auto kCompletionWait = std::chrono::seconds(20);

// What one completion received, and on which thread it ran.
struct Reply {
  std::optional<std::string> data;
  std::shared_ptr<const URLResponse> response;
  std::optional<URLError> error;
  std::thread::id thread;

  long statusCode() const {
    const auto* http = dynamic_cast<const HTTPURLResponse*>(response.get());
    return http ? http->statusCode() : -1;
  }
};

// Records the completions of the tasks it makes. Outlives the sessions that
// use it, so late (wrong) completions are still counted.
class CompletionLog {
 public:
  URLSessionDataTaskCompletion make(int key = 0) {
    return [this, key](std::optional<std::string> data, std::shared_ptr<const URLResponse> response,
                       std::optional<URLError> error) {
      std::lock_guard<std::mutex> lock(mutex_);
      replies_.emplace(
          key, Reply{std::move(data), std::move(response), error, std::this_thread::get_id()});
      changed_.notify_all();
    };
  }

  // The first reply for `key`, waiting for it at most kCompletionWait.
  std::optional<Reply> waitFor(int key = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kCompletionWait, [&] { return replies_.count(key) > 0; })) {
      return std::nullopt;
    }
    return replies_.find(key)->second;
  }

  std::size_t count(int key = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.count(key);
  }

  std::vector<Reply> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Reply> replies;
    for (const auto& [key, reply] : replies_) replies.push_back(reply);
    return replies;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<int, Reply> replies_;
};

URLRequest requestFor(const std::string& text) {
  std::optional<URL> url = URL::parse(text);
  EXPECT_TRUE(url) << text;
  return URLRequest(url ? *url : *URL::parse("https:"));
}

inline std::string rawURL(const RawTLSServer& server, const std::string& target) {
  return "https://127.0.0.1:" + std::to_string(server.port()) + target;
}

class URLSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { certificates_.reset(); }

  static const TestCertificates& certificates() { return *certificates_; }

  // A session that trusts the test authority.
  static std::unique_ptr<URLSession> makeSession() {
    return URLSession::make(trustingAnchorFiles({certificates().authorityFile()}));
  }

  // Runs `request` on `session` and waits for its completion.
  static Reply perform(URLSession& session, URLRequest request) {
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> future = promise->get_future();
    std::shared_ptr<URLSessionDataTask> task = session.dataTaskWithRequest(
        std::move(request),
        [promise](std::optional<std::string> data, std::shared_ptr<const URLResponse> response,
                  std::optional<URLError> error) {
          promise->set_value(
              Reply{std::move(data), std::move(response), error, std::this_thread::get_id()});
        });
    task->resume();
    if (future.wait_for(kCompletionWait) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      task->cancel();
      if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) std::abort();
    }
    return future.get();
  }

  inline static std::unique_ptr<TestCertificates> certificates_;
};

// Waits, within kCompletionWait, until `condition` holds.
template <typename Condition>
inline bool eventually(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + kCompletionWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
