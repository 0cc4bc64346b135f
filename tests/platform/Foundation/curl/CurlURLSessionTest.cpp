// The lifecycle of a session's tasks: resume, cancel, completion from any
// thread, the session's end, and failures of the multi interface.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include "platform/Foundation/URLSession.h"

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include "platform/Foundation/curl/URLSessionTesting.h"
#include "tests/support/HTTPSServer.h"
#include "tests/support/MultiFault.h"
#include "tests/support/SessionTestServers.h"
#include "tests/support/URLSessionTestFixture.h"

namespace {

using namespace std::chrono_literals;

TEST_F(URLSessionTest, CancelCompletesExactlyOnceAsCancelled) {
  SilentServer server(certificates().loopback());
  // Declared outside the block so that it outlives the session, whose destruction may still run
  // completions that write to it.
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    std::shared_ptr<URLSessionDataTask> running =
        session->dataTaskWithRequest(requestFor(server.url()), log.make(1));
    running->resume();
    // Makes sure the transfer is under way; otherwise the cancel could overtake its start and
    // repeat the case tested further down.
    ASSERT_TRUE(server.waitForRequest());
    running->cancel();
    std::optional<Reply> reply = log.waitFor(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, URLError::cancelled);
    EXPECT_FALSE(reply->response);
    EXPECT_FALSE(reply->data);
    // On a completed task both calls must have no effect. A second completion would raise the
    // count for key 1 to two, which is checked once the session is gone.
    running->cancel();
    running->resume();

    // Cancelled before resume: completes, and nothing is ever sent.
    std::shared_ptr<URLSessionDataTask> suspended =
        session->dataTaskWithRequest(requestFor(server.url()), log.make(2));
    suspended->cancel();
    suspended->resume();
    reply = log.waitFor(2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, URLError::cancelled);
    // The one connection belongs to the first task.
    EXPECT_EQ(server.acceptedConnections(), 1);
  }
  // The session has been destroyed: every completion that could run has run.
  EXPECT_EQ(log.count(1), 1u);
  EXPECT_EQ(log.count(2), 1u);
}

TEST_F(URLSessionTest, CancelAfterCompletionDoesNothing) {
  RecordingServer server(certificates().loopback());
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    std::shared_ptr<URLSessionDataTask> task =
        session->dataTaskWithRequest(requestFor(server.url("/")), log.make());
    task->resume();
    std::optional<Reply> reply = log.waitFor();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusCode(), 200);
    task->cancel();
    task->resume();
  }
  // Checked after the session's end, when nothing more can arrive: a resume that restarted the
  // task would show as a second completion or a second request.
  EXPECT_EQ(log.count(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(URLSessionTest, CompletionMayCancelAndStartTransfers) {
  RecordingServer server(certificates().loopback());
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    URLSession* raw = session.get();
    // The completion needs its own task's handle, which exists only after the call that takes the
    // completion. It therefore captures this holder, which is filled when that call returns.
    auto first = std::make_shared<std::shared_ptr<URLSessionDataTask>>();
    URLSessionDataTaskCompletion record = log.make(1);
    *first = session->dataTaskWithRequest(
        requestFor(server.url("/first")),
        [&, first, record = std::move(record)](std::optional<std::string> data,
                                               std::shared_ptr<const URLResponse> response,
                                               std::optional<URLError> error) mutable {
          (*first)->cancel();  // Already completing: no effect.
          std::shared_ptr<URLSessionDataTask> second =
              raw->dataTaskWithRequest(requestFor(server.url("/second")), log.make(2));
          second->resume();
          // The first reply is recorded last, so once the wait for key 1 returns, the second task
          // has already been started. Calling the recorder uses it up, hence the move and the
          // mutable lambda.
          std::move(record)(std::move(data), std::move(response), error);
        });
    (*first)->resume();
    std::optional<Reply> firstReply = log.waitFor(1);
    std::optional<Reply> secondReply = log.waitFor(2);
    ASSERT_TRUE(firstReply && secondReply);
    EXPECT_EQ(firstReply->statusCode(), 200);
    EXPECT_EQ(secondReply->statusCode(), 200);
    // Both completions must run on the same thread, even though the second task was started from
    // inside the first one's completion.
    EXPECT_EQ(firstReply->thread, secondReply->thread);
    // The holder keeps the task, and the completion keeps the holder. Emptying it breaks the cycle
    // that would remain if the task still kept its completion.
    first->reset();
  }
  EXPECT_EQ(log.count(1), 1u);
  EXPECT_EQ(log.count(2), 1u);
}

TEST_F(URLSessionTest, DestroyingTheSessionCancelsWhatIsLeft) {
  SilentServer server(certificates().loopback());
  CompletionLog log;
  std::shared_ptr<URLSessionDataTask> running;
  std::shared_ptr<URLSessionDataTask> neverResumed;
  {
    std::unique_ptr<URLSession> session = makeSession();
    running = session->dataTaskWithRequest(requestFor(server.url()), log.make(1));
    neverResumed = session->dataTaskWithRequest(requestFor(server.url()), log.make(2));
    running->resume();
    ASSERT_TRUE(server.waitForRequest());
  }
  // The counts are read without waiting: the session's destructor must have completed both tasks,
  // the one in flight and the one never resumed, before it returned. The wait below then only
  // fetches the stored reply.
  for (int key : {1, 2}) {
    ASSERT_EQ(log.count(key), 1u);
    EXPECT_EQ(log.waitFor(key)->error, URLError::cancelled);
  }
  // The handles outlive their session harmlessly.
  running->cancel();
  neverResumed->resume();
  // Resuming a task whose session is gone must not complete it a second time, so the total stays
  // at two.
  EXPECT_EQ(log.all().size(), 2u);
}

// Many transfers started and cancelled from several threads at once; run
// under ThreadSanitizer to check the session's locking.
TEST_F(URLSessionTest, ConcurrentResumeAndCancelCompleteEachTaskOnce) {
  HTTPSServer server(certificates().loopback());
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("fine", "text/plain");
  });
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 16;
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Seeded with the thread's index, so each thread makes the same choices in every run; only
        // the interleaving of the threads varies.
        std::mt19937 random{unsigned(t)};
        for (int i = 0; i < kTasksPerThread; ++i) {
          // The key is unique across threads: task 5 of thread 2 gets 2 x 16 + 5 = 37, and the 64
          // tasks fill the keys 0 to 63.
          std::shared_ptr<URLSessionDataTask> task = session->dataTaskWithRequest(
              requestFor(server.url("/")), log.make(t * kTasksPerThread + i));
          switch (random() % 3) {
            case 0:
              task->resume();
              break;
            case 1:
              task->cancel();
              task->resume();
              break;
            default:
              task->resume();
              // A delay of 0 to 1999 microseconds lets the cancel land before, during or after the
              // answer.
              std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
              task->cancel();
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Every task is waited for while the session still lives. Otherwise its destruction would
    // cancel the leftovers and hide a completion that had been lost.
    for (int key = 0; key < kThreads * kTasksPerThread; ++key) ASSERT_TRUE(log.waitFor(key));
  }
  const std::vector<Reply> replies = log.all();
  // The waits showed at least one completion for each key; an exact total of 64 shows there was no
  // second one.
  ASSERT_EQ(replies.size(), std::size_t(kThreads * kTasksPerThread));
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.thread, replies.front().thread);
    // Either outcome is right for a task that was cancelled in mid-flight, but no error other than
    // the cancel may appear, and a success must carry the whole body.
    if (reply.error) {
      EXPECT_EQ(reply.error, URLError::cancelled);
    } else {
      EXPECT_EQ(reply.data, "fine");
    }
  }
}

TEST_F(URLSessionTest, AFailureOfTheMultiInterfaceFailsItsTransfersAndPasses) {
  struct Case {
    const char* name;
    URLSessionMultiCall call;
    int failure;
    bool persistent;
  };
  const std::vector<Case> cases = {
      {"perform out of memory once", URLSessionMultiCall::perform, CURLM_OUT_OF_MEMORY, false},
      {"perform failing for a while", URLSessionMultiCall::perform, CURLM_INTERNAL_ERROR, true},
      {"poll unrecoverable once", URLSessionMultiCall::poll, CURLM_UNRECOVERABLE_POLL, false},
      {"poll failing for a while", URLSessionMultiCall::poll, CURLM_UNRECOVERABLE_POLL, true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    SilentServer silent(certificates().loopback());
    RecordingServer healthy(certificates().loopback());
    // Declared before the session, and so destroyed after it, because the session calls the
    // function taken from it.
    MultiFault fault;
    CompletionLog log;
    std::unique_ptr<URLSession> session = makeURLSessionWithMultiFaultForTesting(
        trustingAnchorFiles({certificates().authorityFile()}), fault.function());
    std::shared_ptr<URLSessionDataTask> stuck =
        session->dataTaskWithRequest(requestFor(silent.url()), log.make(1));
    stuck->resume();
    // The transfer must be attached before the fault is armed, or there would be nothing for the
    // failure to hit.
    ASSERT_TRUE(silent.waitForRequest());

    fault.arm(testCase.call, testCase.failure, testCase.persistent);
    // Cancelling a task wakes the callback thread, which then calls both.
    session->dataTaskWithRequest(requestFor(silent.url()), log.make(2))->cancel();
    // The attached transfer fails at once, long before its own interval.
    std::optional<Reply> reply = log.waitFor(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, URLError::other);
    EXPECT_FALSE(reply->response);
    if (testCase.persistent) {
      // A failure that persists is retried at a measured pace, not in a loop.
      std::this_thread::sleep_for(500ms);
      // Fewer than 100 failures in at least 500 ms means an average of 5 ms or more between tries;
      // a loop without a pause would go far beyond that.
      EXPECT_LT(fault.fired(), 100);
    }
    fault.disarm();

    // The same session is used again: a failure costs the transfers attached at the time, not the
    // session itself.
    const Reply after = perform(*session, requestFor(healthy.url("/after")));
    EXPECT_FALSE(after.error);
    EXPECT_EQ(after.statusCode(), 200);
  }
}

TEST_F(URLSessionTest, AReturnedCancelWinsOverAnAnswerCompletingMeanwhile) {
  // The server answers only when told; the session is stopped right after
  // the call of curl that reads the answer, until the test's cancel has
  // returned. The completion must then report the cancel.
  std::promise<void> requestArrived;
  std::promise<void> answer;
  std::shared_future<void> answerNow = answer.get_future().share();
  std::atomic<bool> answered{false};
  RawTLSServer server(certificates().loopback(), [&](RawTLSConnection& connection) {
    if (!connection.handshake() || !connection.readRequest()) return;
    requestArrived.set_value();
    // The wait has a limit, as the others in this test do, so a step that fails ends the test
    // instead of hanging it.
    answerNow.wait_for(kCompletionWait);
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    answered = true;
    // Keeps the connection open after the answer, so that its closing does not get mixed up with
    // the cancel.
    connection.sleepFor(10s);
  });
  std::promise<void> readTheAnswer;
  std::promise<void> cancelReturned;
  std::shared_future<void> cancelled = cancelReturned.get_future().share();
  std::atomic<bool> stopped{false};
  std::unique_ptr<URLSession> session = makeURLSessionWithMultiFaultForTesting(
      trustingAnchorFiles({certificates().authorityFile()}), [&](URLSessionMultiCall call) {
        // The exchange stands last so that it is reached only once the answer has been written;
        // placed first, an early call would use up the only stop. It also keeps later calls from
        // setting the promise again, which would throw.
        if (call == URLSessionMultiCall::perform && answered && !stopped.exchange(true)) {
          readTheAnswer.set_value();
          cancelled.wait_for(kCompletionWait);
        }
        // Reports no failure: the hook serves here only to hold the session's thread at a known
        // point.
        return int(CURLM_OK);
      });
  CompletionLog log;
  std::shared_ptr<URLSessionDataTask> task =
      session->dataTaskWithRequest(requestFor(rawURL(server, "/answer")), log.make());
  task->resume();
  ASSERT_EQ(requestArrived.get_future().wait_for(kCompletionWait), std::future_status::ready);
  answer.set_value();
  ASSERT_EQ(readTheAnswer.get_future().wait_for(kCompletionWait), std::future_status::ready);
  // The session's thread is now held in the hook, so the cancel falls after the answer was sent
  // and before the completion has run. The thread is released only when the cancel has returned.
  task->cancel();
  cancelReturned.set_value();
  std::optional<Reply> reply = log.waitFor();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, URLError::cancelled);
  // The complete answer, a 200 with the body "ok", is dropped: a cancelled task reports its error
  // and nothing else.
  EXPECT_FALSE(reply->response);
  EXPECT_FALSE(reply->data);
}

}  // namespace
