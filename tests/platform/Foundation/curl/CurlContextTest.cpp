// The process-wide session: replaced for tests, and ended at exit with its
// transfers completed as cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include "platform/Foundation/URLSession.h"

#include "tests/support/SessionTestServers.h"
#include "tests/support/URLSessionTestFixture.h"

namespace {

using namespace std::chrono_literals;

TEST_F(URLSessionTest, SharedCanBeReplacedForTesting) {
  std::unique_ptr<URLSession> session = makeSession();
  URLSession::setSharedForTesting(session.get());
  EXPECT_EQ(&URLSession::shared(), session.get());
  URLSession::setSharedForTesting(nullptr);
  EXPECT_NE(&URLSession::shared(), session.get());
  EXPECT_EQ(&URLSession::shared(), &URLSession::shared());
}

// At exit the shared session completes its running transfer as cancelled
// and shuts down cleanly. Runs in a child process, where shared() is fresh.
TEST_F(URLSessionTest, SharedSessionCancelsItsTransfersAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SilentServer server(certificates().loopback());
  const std::string authority = certificates().authorityFile();
  EXPECT_EXIT(
      {
        if (!URLSession::configureShared(trustingAnchorFiles({authority}))) std::_Exit(3);
        std::shared_ptr<URLSessionDataTask> task = URLSession::shared().dataTaskWithRequest(
            requestFor(server.url()),
            [](std::optional<std::string>, std::shared_ptr<const URLResponse> response,
               std::optional<URLError> error) {
              std::fprintf(stderr, "completed: %s\n",
                           !response && error == URLError::cancelled ? "cancelled" : "other");
            });
        task->resume();
        if (URLSession::configureShared({})) std::_Exit(4);
        if (!server.waitForRequest()) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "completed: cancelled");
}

// A process started ahead makes its shared session before any request: once
// (every later preparation, and the configuration, is refused), and work
// given to it while its thread still warms up is served after, not lost: a
// request answered, and a request cancelled meanwhile completed as cancelled
// on the session's thread. Runs in a child process, where shared() is fresh.
TEST_F(URLSessionTest, SharedSessionStartedAheadServesWhatCameDuringItsWarmUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ended before the child exits, so that none of its threads outlives it.
  auto server = std::make_unique<RecordingServer>(certificates().loopback());
  const std::string authority = certificates().authorityFile();
  EXPECT_EXIT(
      {
        if (!URLSession::configureShared(trustingAnchorFiles({authority}))) std::_Exit(3);
        if (!URLSession::prepareShared(URLSession::Preparation::sessionAhead)) std::_Exit(4);
        for (const URLSession::Preparation again :
             {URLSession::Preparation::sessionAhead, URLSession::Preparation::firstHandshake,
              URLSession::Preparation::libraries}) {
          if (URLSession::prepareShared(again)) std::_Exit(5);
        }
        if (URLSession::configureShared({})) std::_Exit(6);
        CompletionLog log;
        std::shared_ptr<URLSessionDataTask> answered =
            URLSession::shared().dataTaskWithRequest(requestFor(server->url("/")), log.make(1));
        std::shared_ptr<URLSessionDataTask> cancelled =
            URLSession::shared().dataTaskWithRequest(requestFor(server->url("/")), log.make(2));
        answered->resume();
        cancelled->resume();
        cancelled->cancel();
        const std::optional<Reply> answer = log.waitFor(1);
        const std::optional<Reply> cancel = log.waitFor(2);
        if (!answer || answer->statusCode() != 200) std::_Exit(7);
        if (!cancel || cancel->error != URLError::cancelled) std::_Exit(8);
        if (answer->thread == std::this_thread::get_id() || cancel->thread != answer->thread) {
          std::_Exit(9);
        }
        server.reset();
        std::fprintf(stderr, "served\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "served");
}

}  // namespace
