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

}  // namespace
