// Scheduling across origins: an origin that trickles or stalls leaves room
// for the others, and waiting is timed as the idle clock says.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <mutex>
#include "platform/Foundation/URLSession.h"

#include "tests/support/SessionTestServers.h"
#include "tests/support/URLSessionTestFixture.h"

namespace {

using namespace std::chrono_literals;

TEST_F(URLSessionTest, TransfersWaitingForRoomTimeOutOnTheSameClock) {
  // More transfers than the session attaches to curl at once: the ones that
  // wait for room count the wait as idle time, and still end exactly once.
  constexpr int kTransfers = 140;
  SilentServer server(certificates().loopback());
  std::unique_ptr<URLSession> session = makeSession();
  std::vector<std::future<std::optional<URLError>>> results;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int index = 0; index < kTransfers; ++index) {
    auto promise = std::make_shared<std::promise<std::optional<URLError>>>();
    results.push_back(promise->get_future());
    URLRequest request = requestFor(server.url());
    request.timeoutInterval = 300ms;
    tasks.push_back(session->dataTaskWithRequest(
        std::move(request),
        [promise](std::optional<std::string>, std::shared_ptr<const URLResponse>,
                  std::optional<URLError> error) { promise->set_value(error); }));
    tasks.back()->resume();
  }
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(kCompletionWait), std::future_status::ready);
    EXPECT_EQ(result.get(), URLError::timedOut);
  }
}

// An origin's share of the session is given back as its transfers finish:
// more transfers than several shares, all to one origin, all complete.
TEST_F(URLSessionTest, AnOriginGetsItsShareBackAsItsTransfersFinish) {
  constexpr int kTransfers = 100;
  RecordingServer server(certificates().loopback());
  CompletionLog log;
  std::unique_ptr<URLSession> session = makeSession();
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int index = 0; index < kTransfers; ++index) {
    tasks.push_back(
        session->dataTaskWithRequest(requestFor(server.url("/share")), log.make(index)));
    tasks.back()->resume();
  }
  for (int index = 0; index < kTransfers; ++index) {
    std::optional<Reply> reply = log.waitFor(index);
    ASSERT_TRUE(reply) << "transfer " << index << " never completed";
    EXPECT_FALSE(reply->error);
    EXPECT_EQ(reply->statusCode(), 200);
  }
  EXPECT_EQ(server.requests().size(), std::size_t{kTransfers});
}

TEST_F(URLSessionTest, AnOriginThatTricklesLeavesRoomForOthers) {
  // As many as the session attaches at once, all to one slow origin.
  constexpr int kTrickling = 128;
  TricklingServer slow(certificates().loopback(), 40, 100ms);
  RecordingServer healthy(certificates().loopback());
  CompletionLog log;
  std::unique_ptr<URLSession> session = makeSession();
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int index = 0; index < kTrickling; ++index) {
    tasks.push_back(session->dataTaskWithRequest(requestFor(slow.url()), log.make(-1)));
    tasks.back()->resume();
  }
  // The slow origin holds what it is given before the healthy push comes.
  ASSERT_TRUE(slow.waitForRequests(kTrickling / 4));
  URLRequest request = requestFor(healthy.url("/healthy"));
  request.timeoutInterval = 1s;
  std::shared_ptr<URLSessionDataTask> task =
      session->dataTaskWithRequest(std::move(request), log.make(1));
  task->resume();
  std::optional<Reply> reply = log.waitFor(1);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->error);
  EXPECT_EQ(reply->statusCode(), 200);
  EXPECT_LT(slow.requests(), kTrickling);
}

TEST_F(URLSessionTest, WaitingBehindOtherOriginsIsNotIdleTime) {
  // Four slow origins fill every slot of the session for about a second; a
  // push to a fifth waits that long for room, longer than its interval.
  constexpr int kOrigins = 4;
  constexpr int kPerOrigin = 32;
  std::vector<std::unique_ptr<TricklingServer>> slow;
  for (int index = 0; index < kOrigins; ++index) {
    slow.push_back(std::make_unique<TricklingServer>(certificates().loopback(), 10, 100ms));
  }
  RecordingServer healthy(certificates().loopback());
  CompletionLog log;
  std::unique_ptr<URLSession> session = makeSession();
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (const auto& server : slow) {
    for (int index = 0; index < kPerOrigin; ++index) {
      tasks.push_back(session->dataTaskWithRequest(requestFor(server->url()), log.make(-1)));
      tasks.back()->resume();
    }
  }
  for (const auto& server : slow) ASSERT_TRUE(server->waitForRequests(kPerOrigin));
  URLRequest request = requestFor(healthy.url("/healthy"));
  request.timeoutInterval = 300ms;
  std::shared_ptr<URLSessionDataTask> task =
      session->dataTaskWithRequest(std::move(request), log.make(1));
  task->resume();
  std::optional<Reply> reply = log.waitFor(1);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->error);
  EXPECT_EQ(reply->statusCode(), 200);
  for (const Reply& each : log.all()) EXPECT_FALSE(each.error);
}

TEST_F(URLSessionTest, AnOriginStalledInTheHandshakeDoesNotHoldUpAnother) {
  constexpr int kStalled = 4;
  constexpr int kHealthy = 5;
  SilentServer stalled(certificates().loopback(), /*handshake=*/false);
  RecordingServer healthy(certificates().loopback());
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    for (int index = 0; index < kStalled; ++index) {
      tasks.push_back(session->dataTaskWithRequest(requestFor(stalled.url()), log.make(-1)));
      tasks.back()->resume();
    }
    for (int index = 0; index < kHealthy; ++index) {
      URLRequest request = requestFor(healthy.url("/healthy"));
      request.timeoutInterval = 5s;
      tasks.push_back(session->dataTaskWithRequest(std::move(request), log.make(index)));
      tasks.back()->resume();
    }
    for (int index = 0; index < kHealthy; ++index) {
      SCOPED_TRACE(index);
      std::optional<Reply> reply = log.waitFor(index);
      ASSERT_TRUE(reply);
      EXPECT_FALSE(reply->error);
      EXPECT_EQ(reply->statusCode(), 200);
    }
  }
  EXPECT_EQ(log.count(-1), std::size_t(kStalled));
}

TEST_F(URLSessionTest, TransfersWaitingForTheirOriginTimeOutByTheirIntervalNeverAttached) {
  // Transfers that hold an origin's room for a minute; then two more that
  // may wait only 300 ms. They time out waiting, while the first ones still
  // run, and were never attached: the server saw only the first ones.
  struct Case {
    const char* name;
    bool handshake;  // false: the server never finishes one
    int holding;     // transfers resumed first, with the default interval
  };
  const Case cases[] = {
      {"behind the origin's first connection, still in its handshake", false, 1},
      {"behind the origin's bound of attached transfers", true, 32},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    SilentServer server(certificates().loopback(), testCase.handshake);
    CompletionLog log;
    {
      std::unique_ptr<URLSession> session = makeSession();
      std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
      for (int index = 0; index < testCase.holding; ++index) {
        tasks.push_back(session->dataTaskWithRequest(requestFor(server.url()), log.make(-1)));
        tasks.back()->resume();
      }
      ASSERT_TRUE(eventually([&] { return server.acceptedConnections() == testCase.holding; }));
      for (int key : {1, 2}) {
        URLRequest request = requestFor(server.url());
        request.timeoutInterval = 300ms;
        tasks.push_back(session->dataTaskWithRequest(std::move(request), log.make(key)));
        tasks.back()->resume();
      }
      for (int key : {1, 2}) {
        std::optional<Reply> reply = log.waitFor(key);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error, URLError::timedOut);
      }
      EXPECT_EQ(log.count(-1), 0u);
      EXPECT_EQ(server.acceptedConnections(), testCase.holding);
    }
    EXPECT_EQ(log.count(-1), std::size_t(testCase.holding));
  }
}

}  // namespace
