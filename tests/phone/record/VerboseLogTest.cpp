#include "phone/record/VerboseLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using PushOutcome::Code;
using Transaction = URLSessionTaskTransactionMetrics;
using std::chrono::milliseconds;

Transaction::TimePoint at(int ms) { return Transaction::TimePoint(milliseconds(1'000'000 + ms)); }

Transaction answered(long status, std::string method, std::string url) {
  Transaction t;
  t.method = std::move(method);
  t.url = std::move(url);
  t.statusCode = status;
  t.fetchStart = at(0);
  t.connectStart = at(1);
  t.connectEnd = at(2);
  t.secureConnectionStart = at(2);
  t.secureConnectionEnd = at(6);
  t.responseEnd = at(12);
  return t;
}

URLSessionTaskMetrics task(std::vector<Transaction> transactions) {
  URLSessionTaskMetrics metrics;
  metrics.transactions = std::move(transactions);
  metrics.completed = true;
  return metrics;
}

constexpr char kSeen[] = "https://127.0.0.1:8443/api/v1/wake/seen";

TEST(VerboseLog, DescribesEachPushOnOneLine) {
  struct Row {
    PushPayload::Origin origin;
    PushOutcome::Outcome outcome;
    std::vector<URLSessionTaskMetrics> tasks;
    std::string line;
  };
  Transaction moved = answered(301, "POST", kSeen);
  Transaction followed = answered(405, "GET", "https://127.0.0.1:8443/moved");
  followed.fetchStart = at(13);
  followed.responseEnd = at(20);
  followed.connectStart.reset();
  followed.reusedConnection = true;
  Transaction refused = answered(0, "POST", "https://127.0.0.1:1/api/v1/wake/seen");
  refused.responseEnd.reset();
  refused.secureConnectionStart.reset();
  const std::vector<Row> rows = {
      {{3, {}},
       {Code::exchangeAnswered, "the wake server answered 500"},
       {task({answered(500, "POST", kSeen)})},
       "line 3: POST https://127.0.0.1:8443/api/v1/wake/seen → 500 in 12 ms (connect 1 ms, TLS "
       "4 ms); shown as sent: the wake server answered 500 (shown 15 ms after it came)"},
      {{0, "apns-1"},
       {},
       {task({answered(200, "POST", kSeen)})},
       "push apns-1: POST https://127.0.0.1:8443/api/v1/wake/seen → 200 in 12 ms (connect 1 ms, "
       "TLS 4 ms); rewritten (shown 15 ms after it came)"},
      {{4, {}},
       {Code::exchangeAnswered, "the wake server answered 405"},
       {task({moved, followed})},
       "line 4: POST https://127.0.0.1:8443/api/v1/wake/seen → 301, then GET "
       "https://127.0.0.1:8443/moved → 405 in 20 ms (connect 1 ms, TLS 4 ms); shown as sent: the "
       "wake server answered 405 (shown 15 ms after it came)"},
      {{5, {}},
       {Code::exchangeFailed, "no answer"},
       {task({refused})},
       "line 5: POST https://127.0.0.1:1/api/v1/wake/seen → no answer (connect 1 ms); shown as "
       "sent: no answer (shown 15 ms after it came)"},
      {{7, {}},
       {Code::exchangeFailed, "redirect not followed"},
       {task({answered(307, "POST", "https://user:secret@127.0.0.1:8443/api/v1/wake/seen")})},
       "line 7: POST https://REDACTED@127.0.0.1:8443/api/v1/wake/seen → 307 in 12 ms (connect 1 "
       "ms, TLS 4 ms); shown as sent: redirect not followed (shown 15 ms after it came)"},
      {{6, {}},
       {Code::notForExtension, "the push reaches no extension"},
       {},
       "line 6: shown as sent: the push reaches no extension (shown 15 ms after it came)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VerboseLog::describe(row.origin, row.outcome, milliseconds(15), row.tasks), row.line);
  }
}

TEST(VerboseLog, SumsUpTheOutcomesByCode) {
  VerboseLog log;
  EXPECT_EQ(log.summary(), "0 pushes shown, 0 rewritten");
  for (const Code code : {Code::rewritten, Code::exchangeAnswered, Code::rewritten,
                          Code::phoneStopped, Code::exchangeAnswered}) {
    log.shown({1, {}}, {code, code == Code::rewritten ? "" : "why"}, milliseconds(1), {});
  }
  EXPECT_EQ(log.summary(),
            "5 pushes shown, 2 rewritten; not rewritten: 2 exchange-answered, 1 phone-stopped");
}

}  // namespace
