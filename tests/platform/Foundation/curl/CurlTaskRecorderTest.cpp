// The words a task record gives for a transport error: the step that failed,
// then libcurl's (or the system's) own reason; the final record, handed
// over once; and a running task's phase, handed over when published, or at
// once when the request goes out. The recorder's exchanges are tested
// through the session, against loopback servers (CurlTaskRecorderSessionTest).

#include "platform/Foundation/curl/CurlTaskRecorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/URL.h"
#include "platform/Foundation/URLRequest.h"

namespace {

using namespace std::chrono_literals;

TEST(CurlTaskRecorderTest, DescribesEachTransportErrorByItsStepAndReason) {
  struct Case {
    URLError error;
    CURLcode transport;
    std::string curlReason;
    long systemError;
    std::chrono::steady_clock::duration idleLimit;
    std::string expected;
  };
  const Case cases[] = {
      {URLError::cancelled, CURLE_OK, "", 0, 60s, "cancelled"},
      {URLError::timedOut, CURLE_OK, "", 0, 10s, "no data for 10 s"},
      {URLError::timedOut, CURLE_OK, "", 0, 300ms, "no data for 0.3 s"},
      {URLError::responseTooLarge, CURLE_WRITE_ERROR, "Failure writing output", 0, 60s,
       "reply longer than 1 MiB"},
      {URLError::cannotConnect, CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9",
       ECONNREFUSED, 60s, "could not connect: Connection refused"},
      {URLError::cannotConnect, CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9", 0,
       60s, "could not connect: Failed to connect to 127.0.0.1 port 9"},
      {URLError::cannotConnect, CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: wake.invalid",
       0, 60s, "could not resolve the host: Could not resolve host: wake.invalid"},
      {URLError::secureConnectionFailed, CURLE_PEER_FAILED_VERIFICATION,
       "SSL certificate problem: self-signed certificate in certificate chain", 0, 60s,
       "certificate verify failed: self-signed certificate in certificate chain"},
      {URLError::secureConnectionFailed, CURLE_PEER_FAILED_VERIFICATION,
       "SSL: no alternative certificate subject name matches target host name 'wake'", 0, 60s,
       "host name mismatch: SSL: no alternative certificate subject name matches target host "
       "name 'wake'"},
      {URLError::secureConnectionFailed, CURLE_SSL_CONNECT_ERROR, "", 0, 60s,
       std::string("TLS handshake failed: ") + curl_easy_strerror(CURLE_SSL_CONNECT_ERROR)},
      {URLError::networkConnectionLost, CURLE_RECV_ERROR, "Connection reset by peer", 0, 60s,
       "connection lost: Connection reset by peer"},
      {URLError::unsupportedURL, CURLE_OK, "", 0, 60s, "unsupported URL (only https is spoken)"},
      {URLError::unsupportedURL, CURLE_WRITE_ERROR, "Failed writing header", 0, 60s,
       "redirect not followed: its location carries a user name or password"},
      {URLError::other, CURLE_OK, "", 0, 60s, "transfer failed"},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(describeTransferError(testCase.error, testCase.transport, testCase.curlReason,
                                    testCase.systemError, testCase.idleLimit),
              testCase.expected);
  }
}

// The final record goes to the activity whole, once: a second end (which
// the session never asks for) leaves it as it was.
TEST(CurlTaskRecorderTest, TheFinalRecordIsHandedOverOnce) {
  const auto activity = Activity::make();
  URLRequest request(*URL::parse("https://127.0.0.1/api/v1/wake/seen"));
  request.httpMethod = "POST";
  std::unique_ptr<CurlTaskRecorder> recorder = CurlTaskRecorder::make(activity, request);
  ASSERT_TRUE(recorder);
  recorder->finished(nullptr, URLError::cancelled, CURLE_OK, 10s);
  recorder->finished(nullptr, URLError::timedOut, CURLE_OPERATION_TIMEDOUT, 1s);
  const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0].completed);
  ASSERT_EQ(tasks[0].transactions.size(), 1u);
  EXPECT_EQ(tasks[0].transactions[0].method, "POST");
  EXPECT_EQ(tasks[0].transactions[0].url, "https://127.0.0.1/api/v1/wake/seen");
  EXPECT_EQ(tasks[0].transactions[0].error,
            describeTransferError(URLError::cancelled, CURLE_OK, "", 0, 10s));
}

// The phase a task waits for reaches its activity when the thread publishes
// its changes (all of them, or one activity's), once per publication; a
// final record or a recorder's end is never overwritten by a change left
// unpublished.
TEST(CurlTaskRecorderTest, APhaseReachesTheActivityWhenPublished) {
  const URLRequest request(*URL::parse("https://127.0.0.1/api/v1/wake/seen"));
  const auto waitingFor = [](const std::shared_ptr<Activity>& activity) -> std::string {
    const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
    if (tasks.size() != 1 || tasks[0].transactions.empty()) return "(nothing)";
    return tasks[0].transactions.back().waitingFor;
  };
  const auto first = Activity::make(), second = Activity::make();
  std::unique_ptr<CurlTaskRecorder> one = CurlTaskRecorder::make(first, request);
  std::unique_ptr<CurlTaskRecorder> other = CurlTaskRecorder::make(second, request);
  ASSERT_TRUE(one && other);
  // Each task is in its activity from its start, waiting for nothing yet.
  EXPECT_EQ(waitingFor(first), "");
  one->waitingForRoom();
  other->waitingForRoom();
  EXPECT_EQ(waitingFor(first), "");
  CurlTaskRecorder::publishChangesOf(*first);
  EXPECT_EQ(waitingFor(first), "room in the session to start");
  EXPECT_EQ(waitingFor(second), "");
  CurlTaskRecorder::publishChanges();
  EXPECT_EQ(waitingFor(second), "room in the session to start");

  // Published once: a later change of the activity's own copy stays.
  for (const auto& activity : {first, second}) activity->updateTask(0, URLSessionTaskMetrics{});
  CurlTaskRecorder::publishChanges();
  EXPECT_EQ(waitingFor(first), "(nothing)");
  EXPECT_EQ(waitingFor(second), "(nothing)");

  // A change then the final record: the final record stays.
  one->handshakeStarting();
  one->finished(nullptr, URLError::cancelled, CURLE_OK, 10s);
  CurlTaskRecorder::publishChanges();
  const std::vector<URLSessionTaskMetrics> tasks = first->snapshot();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0].completed);
  ASSERT_EQ(tasks[0].transactions.size(), 1u);
  EXPECT_EQ(tasks[0].transactions[0].error,
            describeTransferError(URLError::cancelled, CURLE_OK, "", 0, 10s) +
                " while waiting for the TLS handshake");
  EXPECT_EQ(tasks[0].transactions[0].waitingFor, "");

  // A change of a recorder that has ended is dropped with it.
  other->handshakeStarting();
  other.reset();
  CurlTaskRecorder::publishChanges();
  EXPECT_EQ(waitingFor(second), "(nothing)");
}

// The request's going out reaches the activity without a publication: a
// server may act on it (and a service run out of time take the record)
// before the session's pass ends. The server here never accepts: the
// kernel takes the connection and the request, and curl waits for an answer.
TEST(CurlTaskRecorderTest, ARequestGoingOutReachesTheActivityAtOnce) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/v1/wake/seen";

  const auto activity = Activity::make();
  URLRequest request(*URL::parse(url));
  request.httpMethod = "POST";
  std::unique_ptr<CurlTaskRecorder> recorder = CurlTaskRecorder::make(activity, request);
  ASSERT_TRUE(recorder);
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  ASSERT_TRUE(recorder->attach(easy, "test"));
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 300L);
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OPERATION_TIMEDOUT);

  const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_EQ(tasks[0].transactions.size(), 1u);
  EXPECT_EQ(tasks[0].transactions[0].waitingFor, "the answer");
  EXPECT_EQ(tasks[0].transactions[0].url, url);
  EXPECT_TRUE(tasks[0].transactions[0].requestStart);
  recorder.reset();
  curl_easy_cleanup(easy);
  ::close(listener);
}

}  // namespace
