#include "phone/record/VerboseLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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
      {{8, {}},
       {Code::rewritten,
        "",
        {{PushOutcome::WarningCode::contentTypeNotJSON, "its Content-Type is \"text/plain\""},
         {PushOutcome::WarningCode::receiptRepeated, "the receipt came before"}}},
       {task({answered(200, "POST", kSeen)})},
       "line 8: POST https://127.0.0.1:8443/api/v1/wake/seen → 200 in 12 ms (connect 1 ms, TLS "
       "4 ms); rewritten; warning content-type-not-json: its Content-Type is \"text/plain\"; "
       "warning receipt-repeated: the receipt came before (shown 15 ms after it came)"},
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

// The summary's further lines: warnings by code, requests by status, the
// spread of elapsedMs and of the exchanges' times, the connections, the
// slowest push and the endpoint's refusals; each only when there is
// something to say.
TEST(VerboseLog, SumsUpWhatDiagnosesTheRun) {
  VerboseLog log;
  EXPECT_EQ(log.summaryLines(), std::vector<std::string>{"0 pushes shown, 0 rewritten"});

  // 100 rewritten pushes shown 1 to 100 ms after they came, each over one
  // exchange of 1 to 100 ms: the first opens the connection, the rest reuse it.
  for (int index = 1; index <= 100; ++index) {
    Transaction exchange = answered(200, "POST", kSeen);
    exchange.responseEnd = at(index);
    if (index > 1) {
      exchange.reusedConnection = true;
      exchange.connectStart.reset();
    }
    PushOutcome::Outcome outcome;
    if (index % 10 == 0) {
      outcome.warnings = {{PushOutcome::WarningCode::receiptRepeated, "again"}};
    }
    log.shown({static_cast<std::size_t>(index), {}}, outcome, milliseconds(index),
              {task({exchange})});
  }
  // A redirect answered 405, a request without an answer, and the slowest
  // push, from the endpoint.
  Transaction moved = answered(301, "POST", kSeen);
  Transaction followed = answered(405, "GET", "https://127.0.0.1:8443/moved");
  followed.reusedConnection = true;
  log.shown({0, "apns-slow"}, {Code::exchangeAnswered, "405", {}}, milliseconds(5000),
            {task({moved, followed})});
  Transaction refused = answered(0, "POST", "https://127.0.0.1:1/api/v1/wake/seen");
  refused.responseEnd.reset();
  log.shown({102, {}}, {Code::exchangeFailed, "refused"}, milliseconds(3), {task({refused})});
  log.shown({103, {}}, {Code::notForExtension, "no"}, milliseconds(0), {});
  log.refused("BadDeviceToken");
  log.refused("ExpiredProviderToken");
  log.refused("BadDeviceToken");

  EXPECT_EQ(log.summaryLines(),
            (std::vector<std::string>{
                "103 pushes shown, 100 rewritten; not rewritten: 1 not-for-extension, 1 "
                "exchange-failed, 1 exchange-answered",
                "warnings: 10 receipt-repeated",
                "requests by HTTP status: 200: 100, 301: 1, 405: 1, no answer: 1",
                // 0, 1, 2, 3, 3, 4 ... 100, 5000: ranks 52, 93 and 102 of 103.
                "elapsedMs: p50 50 ms, p90 91 ms, p99 100 ms, max 5000 ms over 103 pushes",
                // 1 ... 11, 12, 12, 13 ... 100 (the redirect's 12 ms): ranks 51, 91, 100 of 101.
                "exchange time: p50 50 ms, p90 90 ms, p99 99 ms, max 100 ms over 101 answered "
                "exchanges",
                "connections: 3 opened, 100 reused",
                "slowest push: push apns-slow, shown 5000 ms after it came",
                "refused by the push-service endpoint: 2 BadDeviceToken, 1 ExpiredProviderToken",
            }));
}

// Reasons past the bound count together, so a flood of odd reasons costs
// no memory.
TEST(VerboseLog, TellsApartABoundedNumberOfRefusalReasons) {
  VerboseLog log;
  for (std::size_t index = 0; index < VerboseLog::kRefusalReasons + 5; ++index) {
    log.refused("Reason" + std::to_string(100 + index));
  }
  log.refused("Reason100");
  const std::string said = log.summaryLines().back();
  EXPECT_NE(said.find("2 Reason100, "), std::string::npos) << said;
  EXPECT_NE(said.find(", 5 other"), std::string::npos) << said;
  EXPECT_EQ(said.find("Reason" + std::to_string(100 + VerboseLog::kRefusalReasons)),
            std::string::npos)
      << said;
}

// A refused request's line names it, its status, reason and what did not
// match; the endpoint's thread counts refusals while the loop's thread shows
// pushes and the summary is read (a race ThreadSanitizer would see).
TEST(VerboseLog, SaysEachRefusalAndCountsItFromAnyThread) {
  EXPECT_EQ(VerboseLog::describeRefusal("123E4567-E89B-12D3-A456-4266554400A0", 403,
                                        "InvalidProviderToken",
                                        R"(the token's header has kid "K2", not "K1")"),
            "push 123E4567-E89B-12D3-A456-4266554400A0: refused 403 InvalidProviderToken: the "
            R"(token's header has kid "K2", not "K1")");
  VerboseLog log;
  constexpr int kRounds = 200;
  std::thread endpoint([&log] {
    for (int index = 0; index < kRounds; ++index) {
      log.refused("ID", 429, "TooManyProviderTokenUpdates", "too soon");
    }
  });
  for (int index = 0; index < kRounds; ++index) {
    log.shown({static_cast<std::size_t>(index + 1), {}}, {Code::rewritten, ""}, milliseconds(1),
              {});
    (void)log.summaryLines();
  }
  endpoint.join();
  log.refused("BadDeviceToken");
  EXPECT_EQ(log.summaryLines().back(), "refused by the push-service endpoint: 1 BadDeviceToken, " +
                                           std::to_string(kRounds) +
                                           " TooManyProviderTokenUpdates");
}

}  // namespace
