// One transfer's idle clock and the ends of its connection: timed out when
// no data moves, never cut off while data trickles, lost on a reset.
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

// The interval counts from the last data that moved, whatever stage the connection is in, so the
// same 300 ms must end a wait for an answer and a handshake that stalls. Each case has its own
// server and session, so no connection carries over from one to the other.
TEST_F(URLSessionTest, TimesOutWhenNoDataMovesForTheInterval) {
  struct Case {
    const char* name;
    bool handshake;
  };
  for (const Case& testCase :
       {Case{"silent after the request", true}, Case{"silent during the TLS handshake", false}}) {
    SCOPED_TRACE(testCase.name);
    SilentServer server(certificates().loopback(), testCase.handshake);
    std::unique_ptr<URLSession> session = makeSession();
    URLRequest request = requestFor(server.url());
    request.timeoutInterval = 300ms;
    const Reply reply = perform(*session, std::move(request));
    EXPECT_EQ(reply.error, URLError::timedOut);
    // A timeout hands over the error alone, with no response and no data beside it.
    EXPECT_FALSE(reply.response);
    EXPECT_FALSE(reply.data);
  }
}

TEST_F(URLSessionTest, TimesOutAfterTheReceiptsTenSeconds) {
  SilentServer server(certificates().loopback());
  std::unique_ptr<URLSession> session = makeSession();
  URLRequest request = requestFor(server.url());
  request.httpMethod = "POST";
  request.httpBody = R"({"d":"device","r":"id"})";
  request.timeoutInterval = std::chrono::seconds(10);
  // The clock starts before the task is made, so connecting and the handshake are counted too.
  // That can only lengthen the measured time, which is why only a lower bound is checked.
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = perform(*session, std::move(request));
  EXPECT_EQ(reply.error, URLError::timedOut);
  // Not cut short: the interval is the whole ten seconds without data.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(URLSessionTest, AReplyThatKeepsTricklingIsNotCutOff) {
  // The whole reply takes about 1.6 s; no gap is longer than 100 ms.
  constexpr int kBodyBytes = 16;
  RawTLSServer server(certificates().loopback(), [](RawTLSConnection& connection) {
    if (!connection.handshake() || !connection.readRequest()) return;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
    // The head contains no 'd', so it goes out without a pause, and only the 16 body bytes are
    // each followed by a 100 ms sleep: 16 x 100 ms gives the 1.6 s.
    for (char byte : head + std::string(kBodyBytes, 'd')) {
      if (!connection.write(std::string(1, byte))) return;
      if (byte == 'd' && !connection.sleepFor(100ms)) return;
    }
  });
  std::unique_ptr<URLSession> session = makeSession();
  URLRequest request = requestFor(rawURL(server, "/drip"));
  // Four times the longest gap but only a quarter of the whole reply: a limit on the total time
  // would cut the transfer off after about four body bytes, while an idle limit never runs out.
  request.timeoutInterval = 400ms;
  const Reply reply = perform(*session, std::move(request));
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.statusCode(), 200);
  EXPECT_EQ(reply.data, std::string(kBodyBytes, 'd'));
}

TEST_F(URLSessionTest, AResetInTheMiddleOfTheBodyLosesTheConnection) {
  RawTLSServer server(certificates().loopback(), [](RawTLSConnection& connection) {
    if (!connection.handshake() || !connection.readRequest()) return;
    // The head promises 1000 bytes and only the seven of "partial" follow, so the body is still
    // open when the connection ends.
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    // The pause lets the client read the head and the first bytes; a reset sent at once could make
    // its system discard them unread, and the test would no longer be about the middle of a body.
    connection.sleepFor(50ms);
    connection.reset();
  });
  std::unique_ptr<URLSession> session = makeSession();
  const Reply reply = perform(*session, requestFor(rawURL(server, "/reset")));
  EXPECT_EQ(reply.error, URLError::networkConnectionLost);
  // The status line and part of the body had been sent, yet a lost connection reports neither.
  EXPECT_FALSE(reply.response);
  EXPECT_FALSE(reply.data);
}

}  // namespace
