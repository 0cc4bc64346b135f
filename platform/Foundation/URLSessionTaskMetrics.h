// What the platform's HTTP client records of one data task, as a developer's
// network inspector shows it: each request it sent (a followed redirect is a
// request of its own) with its answer, timings and transport error. Plain
// values, copied freely and safe to read from any thread. Every text is capped
// (see the k* bounds), so a record stays small whatever the server sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct URLSessionTaskTransactionMetrics {
  // Each header list keeps fields while their names and values add up to
  // at most kMaximumHeaderBytes (a URL is cut there too); each body keeps
  // its first kMaximumBodyBytes. `...Truncated` says when something was cut.
  static constexpr std::size_t kMaximumHeaderBytes = 8 * 1024;
  static constexpr std::size_t kMaximumBodyBytes = 16 * 1024;

  using Headers = std::vector<std::pair<std::string, std::string>>;
  using TimePoint = std::chrono::system_clock::time_point;

  // The request as sent.
  std::string method;
  std::string url;
  Headers requestHeaders;
  std::optional<std::string> requestBody;
  bool requestBodyTruncated = false;
  // "HTTP/1.1", "HTTP/2"; empty when no connection was made.
  std::string protocol;
  std::string remoteAddress;  // Numeric, no port; empty when unknown.
  int remotePort = 0;
  bool reusedConnection = false;
  // Names the connection the request went over, the same for every request
  // on it and different for every other connection of the process ("local
  // port-serial"); empty when no connection was made.
  std::string connectionId;

  // The answer; status 0 when none came.
  long statusCode = 0;
  // The status line's reason phrase as sent ("Service Unavailable"); empty
  // for HTTP/2, which has none.
  std::string statusText;
  Headers responseHeaders;
  // Some request or response header fields were left out at the cap.
  bool headersTruncated = false;
  std::string responseBody;
  bool responseBodyTruncated = false;
  std::size_t responseBodyBytes = 0;  // As received, before the cut.

  // The moments of the request, absent where a phase did not happen (a
  // reused connection has no DNS, connect or TLS).
  TimePoint fetchStart{};
  std::optional<TimePoint> domainLookupStart, domainLookupEnd;
  std::optional<TimePoint> connectStart, connectEnd;
  std::optional<TimePoint> secureConnectionStart, secureConnectionEnd;
  std::optional<TimePoint> requestStart, requestEnd;
  std::optional<TimePoint> responseStart, responseEnd;
  // The wait in the session for room to start, on a task's first request:
  // from its resume until the session gave it room (fetchStart) or it ended
  // without. The end is absent while it still waits.
  std::optional<TimePoint> roomWaitStart, roomWaitEnd;
  // When the request ended, answered or not: its answer's end, the failure
  // or the cancel; absent while it still runs.
  std::optional<TimePoint> endedAt;

  // Why the request got no usable answer, in words, with the transport
  // library's own reason ("could not connect: Connection refused"; a
  // cancelled one says what it still waited for: "cancelled while waiting
  // for the answer"); empty when it was answered.
  std::string error;
  // When the peer's certificate failed verification: the certificate it
  // presented, described ("subject \"CN=a\", names DNS:a, issuer \"CN=b\",
  // valid from … to …"); empty otherwise.
  std::string peerCertificate;
  // While the task still runs: the phase it is in ("connecting", "TLS
  // handshake", "waiting for the answer"); empty once it has ended.
  std::string waitingFor;
};

struct URLSessionTaskMetrics {
  // In the order sent; the last is the one whose answer reached the task's
  // completion. At most kMaximumTransactions are kept.
  static constexpr std::size_t kMaximumTransactions = 21;
  std::vector<URLSessionTaskTransactionMetrics> transactions;
  std::size_t redirectCount = 0;
  bool completed = false;
};
