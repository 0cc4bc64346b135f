#include "phone/host/PushOutcome.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using PushOutcome::Code;
using PushOutcome::Shown;
using Transaction = URLSessionTaskTransactionMetrics;

constexpr char kSeen[] = "https://127.0.0.1:8443/api/v1/wake/seen";

Transaction answered(long status, std::string body, std::string method = "POST",
                     std::string url = kSeen) {
  Transaction transaction;
  transaction.method = std::move(method);
  transaction.url = std::move(url);
  transaction.statusCode = status;
  transaction.responseBody = std::move(body);
  return transaction;
}

Transaction failed(std::string error) {
  Transaction transaction = answered(0, "");
  transaction.error = std::move(error);
  return transaction;
}

Transaction waiting(std::string phase) {
  Transaction transaction = answered(0, "");
  transaction.waitingFor = std::move(phase);
  return transaction;
}

URLSessionTaskMetrics task(std::vector<Transaction> transactions, bool completed = true) {
  URLSessionTaskMetrics metrics;
  metrics.redirectCount = transactions.empty() ? 0 : transactions.size() - 1;
  metrics.transactions = std::move(transactions);
  metrics.completed = completed;
  return metrics;
}

struct OutcomeCase {
  const char* name;
  Shown shown;
  std::string shownBody;  // The push was sent with the body "sent".
  std::vector<URLSessionTaskMetrics> tasks;
  std::optional<std::chrono::milliseconds> warnedAfter;
  Code code;
  // Words the detail must hold (none for a rewritten push, whose detail is empty).
  std::vector<std::string> words;
  // Words it must not hold: those of a neighbouring case.
  std::vector<std::string> absentWords = {};
};
void PrintTo(const OutcomeCase& row, std::ostream* out) { *out << row.name; }

class PushOutcomeClassify : public testing::TestWithParam<OutcomeCase> {};

TEST_P(PushOutcomeClassify, NamesTheCodeAndSaysWhy) {
  const OutcomeCase& row = GetParam();
  PushOutcome::Observed observed;
  observed.shown = row.shown;
  observed.sentBody = "sent";
  observed.shownBody = row.shownBody;
  observed.warnedAfter = row.warnedAfter;
  observed.endedBecause = "was killed by signal 11 (SIGSEGV)";
  observed.stopSignal = "SIGTERM";
  observed.tasks = &row.tasks;
  const PushOutcome::Outcome outcome = PushOutcome::classify(observed);
  EXPECT_EQ(PushOutcome::name(outcome.code), PushOutcome::name(row.code)) << outcome.detail;
  EXPECT_EQ(outcome.rewritten(), row.code == Code::rewritten);
  if (row.code == Code::rewritten) {
    EXPECT_EQ(outcome.detail, "");
  }
  for (const std::string& word : row.words) {
    EXPECT_NE(outcome.detail.find(word), std::string::npos)
        << "'" << word << "' missing from: " << outcome.detail;
  }
  for (const std::string& word : row.absentWords) {
    EXPECT_EQ(outcome.detail.find(word), std::string::npos)
        << "'" << word << "' wrongly in: " << outcome.detail;
  }
}

const std::chrono::milliseconds kTwoSeconds{2000};

INSTANTIATE_TEST_SUITE_P(
    Pushes, PushOutcomeClassify,
    testing::Values(
        OutcomeCase{"Rewritten", Shown::delivered, "3 texts", {task({answered(200, "{}")})},
                    {}, Code::rewritten, {}},
        OutcomeCase{"RewrittenAfterTheWarning", Shown::delivered, "3 texts",
                    {task({answered(200, "{}")})}, kTwoSeconds, Code::rewritten, {}},
        OutcomeCase{"NotForExtension", Shown::atOnce, "sent", {}, {}, Code::notForExtension,
                    {"mutable-content", "alert"}},
        OutcomeCase{"NoExchange", Shown::delivered, "sent", {}, {}, Code::noExchange,
                    {"without making a request", "\"rvk\": \"wake\"", "\"o\"", "\"d\"", "\"r\""}},
        OutcomeCase{"Refused", Shown::delivered, "sent",
                    {task({failed("could not connect: Connection refused")})}, {},
                    Code::exchangeFailed,
                    {"POST https://127.0.0.1:8443/api/v1/wake/seen", "no answer",
                     "could not connect: Connection refused"}},
        OutcomeCase{"AnswerTooLongToTake", Shown::delivered, "sent",
                    {task({[] {
                      Transaction cut = answered(200, "");
                      cut.error = "reply longer than 1 MiB";
                      return cut;
                    }()})},
                    {}, Code::exchangeFailed,
                    {"no answer: reply longer than 1 MiB (its status was 200)"}},
        OutcomeCase{"DeliveredWhileStillWaiting", Shown::delivered, "sent",
                    {task({waiting("TLS handshake")}, /*completed=*/false)}, {},
                    Code::exchangeFailed, {"still TLS handshake"}},
        OutcomeCase{"Answered500", Shown::delivered, "sent",
                    {task({answered(500, R"({"error":"boom"})")})}, {}, Code::exchangeAnswered,
                    {R"(the wake server answered 500: {"error":"boom"})"}},
        OutcomeCase{"AnsweredEmpty", Shown::delivered, "sent", {task({answered(204, "")})}, {},
                    Code::exchangeAnswered, {"answered 204 with an empty body"}},
        OutcomeCase{"AnsweredOnOneLine", Shown::delivered, "sent",
                    {task({answered(200, "{\"waiting\":\n0}" + std::string(300, 'x'))})}, {},
                    Code::exchangeAnswered,
                    {"answered 200: {\"waiting\": 0}xx", std::string(180, 'x') + "…"}},
        OutcomeCase{"AnsweredAfterARedirect", Shown::delivered, "sent",
                    {task({answered(301, ""),
                           answered(405, "", "GET", "https://127.0.0.1:8443/moved/seen")})},
                    {}, Code::exchangeAnswered,
                    {"answered 405", "POST https://127.0.0.1:8443/api/v1/wake/seen → 301",
                     "then GET https://127.0.0.1:8443/moved/seen"}},
        OutcomeCase{"TheLastTaskCounts", Shown::delivered, "sent",
                    {task({answered(200, "{}")}), task({answered(503, "busy")})}, {},
                    Code::exchangeAnswered, {"answered 503: busy"}},
        OutcomeCase{"WarnedWhileWaiting", Shown::delivered, "sent",
                    {task({waiting("the answer")}, /*completed=*/false)}, kTwoSeconds,
                    Code::timeRanOut,
                    {"after 2.0 s", "POST https://127.0.0.1:8443/api/v1/wake/seen was waiting "
                                    "for the answer"},
                    {"had ended"}},
        // The request had ended before the warning; the extension then
        // delivered the push unchanged.
        OutcomeCase{"WarnedAfterTheRequestWasAnswered", Shown::delivered, "sent",
                    {task({answered(200, R"({"waiting":0})")})}, kTwoSeconds, Code::timeRanOut,
                    {"after 2.0 s", "its request had ended",
                     R"(the wake server answered 200: {"waiting":0})"},
                    {"was waiting for"}},
        OutcomeCase{"WarnedAfterTheRequestFailed", Shown::delivered, "sent",
                    {task({failed("could not connect: Connection refused")})}, kTwoSeconds,
                    Code::timeRanOut,
                    {"its request had ended", "could not connect: Connection refused"},
                    {"was waiting for"}},
        OutcomeCase{"WarnedWithoutARequest", Shown::delivered, "sent", {}, kTwoSeconds,
                    Code::timeRanOut, {"after 2.0 s", "no request"}},
        OutcomeCase{"NothingInTheGrace", Shown::afterGrace, "sent", {}, kTwoSeconds,
                    Code::timeRanOut, {"after 2.0 s", "delivered nothing"}},
        OutcomeCase{"ExtensionEnded", Shown::extensionEnded, "sent", {}, {}, Code::extensionEnded,
                    {"the extension process was killed by signal 11 (SIGSEGV)"}},
        OutcomeCase{"PhoneStopped", Shown::phoneStopped, "sent", {}, {}, Code::phoneStopped,
                    {"SIGTERM"}}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// A reply's line end is not part of what the server said: the detail ends
// with its last word, as a person reading it would quote it.
TEST(PushOutcomeQuote, AReplyEndingInALineEndIsQuotedWithoutIt) {
  const std::vector<URLSessionTaskMetrics> tasks = {
      task({answered(500, "failing as the path asks\r\n")})};
  PushOutcome::Observed observed;
  observed.shown = Shown::delivered;
  observed.sentBody = "sent";
  observed.shownBody = "sent";
  observed.tasks = &tasks;
  EXPECT_EQ(PushOutcome::classify(observed).detail,
            "the wake server answered 500: failing as the path asks");
}

}  // namespace
