// Longer than most test files: one table, a row for every way a push can end,
// kept whole so that neighbouring rows show what tells each case apart.

#include "phone/host/PushOutcome.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"

namespace {

using PushOutcome::Code;
using PushOutcome::Shown;
using Transaction = URLSessionTaskTransactionMetrics;

// The origin part equals the "o" that wakeUserInfo() gives a push, and the rest is the path the
// report goes to. Expected details further down spell this URL out in full rather than using the
// constant, so a change of host, port or path here has to be made in wakeUserInfo() and in those
// strings as well.
constexpr char kSeen[] = "https://127.0.0.1:8443/api/v1/wake/seen";

// An answer as a wake server sends it, with a JSON Content-Type.
Transaction answered(long status, std::string body, std::string method = "POST",
                     std::string url = kSeen) {
  // The default method and URL make an answer to the report itself. Rows that follow a redirect
  // pass their own, for instance a "GET" to a moved path, because the tests look for both in the
  // detail. failed() and waiting() start from here too, so their records carry a method and a URL
  // to quote.
  Transaction transaction;
  transaction.method = std::move(method);
  transaction.url = std::move(url);
  transaction.statusCode = status;
  // The size has to be read before the next line moves the body out, since a moved-from string has
  // no length to rely on. Here the count equals the kept bytes; cutInTheRecord() is where the two
  // differ.
  transaction.responseBodyBytes = body.size();
  transaction.responseBody = std::move(body);
  // A JSON type is the quiet default: with it, a row that is not about headers gets neither the
  // contentTypeNotJSON warning nor a remark on the Content-Type in its detail. Rows about headers
  // go through withHeaders().
  transaction.responseHeaders = {{"Content-Type", "application/json"}};
  return transaction;
}

// The whole header set is replaced, not merged, so a row that wants a Content-Type beside another
// header lists both, and {} gives an answer with no headers at all, as "NoContentType" needs. The
// transaction is taken by value, so a shared constant such as kThree can be passed in and stays as
// it was.
Transaction withHeaders(Transaction transaction, Transaction::Headers headers) {
  transaction.responseHeaders = std::move(headers);
  return transaction;
}

// A body of `size` bytes, of which the record kept only its first
// kMaximumBodyBytes.
Transaction cutInTheRecord(std::string start, std::size_t size) {
  // answered() counts the bytes of `start`, which is neither what the record keeps nor what the
  // server sent; the lines below therefore set the kept body, the truncated flag and the full size
  // themselves.
  Transaction transaction = answered(200, start);
  // resize() cuts a longer start and fills a shorter one with spaces, so the kept body has exactly
  // the record's limit either way. In the row without a count, 8 bytes of opening JSON and 20000
  // of padding make 20008, cut to the 16384 bytes that the expected detail names, while `size`
  // reports 30000.
  transaction.responseBody.resize(Transaction::kMaximumBodyBytes, ' ');
  transaction.responseBodyTruncated = true;
  transaction.responseBodyBytes = size;
  return transaction;
}

// The user info of a wake push to the test server, with `changes` made: a
// member given a value, or taken out when the value is "(none)".
JSONValue wakeUserInfo(std::vector<std::pair<std::string, JSONValue>> changes = {}) {
  // The unchanged push has what a wake push needs: the marker, an https origin, a device and a
  // receipt, the last three as non-empty texts. Its alert body is "sent", the same text the tests
  // give as sentBody. Rows break one thing at a time from this state, so a member added to the
  // required set belongs here first, or rows about other matters would start to fail as malformed
  // pushes.
  JSONValue userInfo = {{"aps", {{"alert", {{"body", "sent"}}}, {"mutable-content", 1}}},
                        {"rvk", "wake"},
                        {"o", "https://127.0.0.1:8443"},
                        {"d", "device-1"},
                        {"r", "receipt-1"}};
  // Changes apply in the order given, so a later one for the same key wins. `changes` is the
  // function's own copy, which is why its values may be moved from.
  for (auto& [key, value] : changes) {
    // "(none)" is a marker of this helper, not a value: it tells a missing member from an empty
    // one. {"d", "(none)"} takes the device out and leads to "is missing", while {"d", ""} keeps
    // it and leads to "is empty". No row can therefore give a member the text "(none)" itself.
    if (value == "(none)") {
      userInfo.erase(key);
    } else {
      // Indexing overwrites a member that is there and adds one that is not, and the value may
      // have any JSON type. That is how the rows put a number, an array or an object where a text
      // belongs.
      userInfo[key] = std::move(value);
    }
  }
  return userInfo;
}

// A request that ended without an answer: status 0, no body, and the session's words for what went
// wrong. A request that got a status and then failed is not built here but from answered() with an
// error set afterwards, because the status is what tells those cases apart.
Transaction failed(std::string error) {
  Transaction transaction = answered(0, "");
  transaction.error = std::move(error);
  return transaction;
}

// A request still under way. The phrase becomes part of the detail: "the TLS handshake" is
// expected as "still waiting for the TLS handshake", but "connecting" as "still connecting",
// without "waiting for". Rows pair this with a task that is not completed.
Transaction waiting(std::string phase) {
  Transaction transaction = answered(0, "");
  transaction.waitingFor = std::move(phase);
  return transaction;
}

// One task holds the transactions of one request in order, the first being the report and each
// later one the step a redirect led to. Separate requests are separate tasks: "TheLastTaskCounts"
// gives a 200 and then a 503 as two tasks and expects the 503 to decide.
URLSessionTaskMetrics task(std::vector<Transaction> transactions, bool completed = true) {
  URLSessionTaskMetrics metrics;
  // This is worked out before the vector is moved from on the next line. The test for empty keeps
  // the unsigned subtraction from wrapping round to a huge count; two transactions give 1
  // redirect, one gives 0.
  metrics.redirectCount = transactions.empty() ? 0 : transactions.size() - 1;
  metrics.transactions = std::move(transactions);
  // False stands for a request that had not ended when the push was shown, which the details word
  // as "was waiting" or "still waiting" rather than "had ended".
  metrics.completed = completed;
  return metrics;
}

// Rows fill this aggregate by position, so the order of the fields is part of every table and of
// the helpers reply(), malformed() and warned(). A new field goes at the end with a default, or
// each of those has to change. The members with defaults are those that many rows leave out.
struct OutcomeCase {
  // Also the last part of the test's name, through the lambda that closes each table. GoogleTest
  // needs such names to be unique within one instantiation and to be made of letters and digits,
  // without spaces or hyphens.
  const char* name;
  // How the push came to be shown, which is not yet the outcome. `delivered` appears with many
  // different codes, and the tasks, the warning and the shown body then decide between them.
  Shown shown;
  std::string shownBody;  // The push was sent with the body "sent".
  // The row owns the records, and the test hands classify() a pointer to them. Empty means that
  // the extension made no request, which gives noExchange for a delivered push with no warning and
  // timeRanOut once there was one.
  std::vector<URLSessionTaskMetrics> tasks;
  // Unset means that the extension was not warned that its time was ending. Setting it turns the
  // same record into another outcome: the refused connection is exchangeFailed without it and
  // timeRanOut with it.
  std::optional<std::chrono::milliseconds> warnedAfter;
  // The main expectation. When it is `rewritten`, the test also requires an empty detail, so such
  // a row leaves `words` empty.
  Code code;
  // Words the detail must hold (none for a rewritten push, whose detail is empty).
  std::vector<std::string> words;
  // Words it must not hold: those of a neighbouring case.
  std::vector<std::string> absentWords = {};
  // The warnings, in order, each with words its detail holds.
  std::vector<std::pair<PushOutcome::WarningCode, std::string>> warnings{};
  // The default is a well-formed wake push, so a row that says nothing about the members gets
  // neither a complaint about them nor a warning about its origin.
  JSONValue userInfo = wakeUserInfo();
  std::string receiptSeenOn{};
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OutcomeCase. Without it a failing row would be printed as a dump of the struct's bytes; with it
// the report shows the row's name.
void PrintTo(const OutcomeCase& row, std::ostream* out) { *out << row.name; }

// The fixture keeps no state, so rows cannot affect one another. The five tables below all
// instantiate it and so run through the one test body; they are split by subject, and each table's
// prefix shows in the names of its tests.
class PushOutcomeClassify : public testing::TestWithParam<OutcomeCase> {};

// Each row is turned into one Observed, classified once, and then checked in three parts: the
// code, the words of the detail, and the warnings. The first two parts use EXPECT, so one run
// shows a wrong code together with the detail that came with it.
TEST_P(PushOutcomeClassify, NamesTheCodeAndSaysWhy) {
  const OutcomeCase& row = GetParam();
  PushOutcome::Observed observed;
  // The fields that vary come from the row, while the sent body, the reason for the process's end
  // and the stop signal are the same for each row. They are set even where they do not apply, so a
  // row also shows that classify() picks its code despite them.
  observed.shown = row.shown;
  // The fixed counterpart of the row's shownBody: "sent" against "sent" is a push shown unchanged,
  // "sent" against "3 texts" is a rewritten one.
  observed.sentBody = "sent";
  observed.shownBody = row.shownBody;
  observed.warnedAfter = row.warnedAfter;
  // Worded to follow a subject: the row "ExtensionEnded" expects it straight after "the extension
  // process ".
  observed.endedBecause = "was killed by signal 11 (SIGSEGV)";
  observed.stopSignal = "SIGTERM";
  // Observed takes addresses here, not copies. The parameter that GetParam() refers to outlives
  // the test body, so both pointers hold through the call to classify().
  observed.tasks = &row.tasks;
  observed.userInfo = &row.userInfo;
  observed.receiptSeenOn = row.receiptSeenOn;
  const PushOutcome::Outcome outcome = PushOutcome::classify(observed);
  // The names are compared instead of the enum values so that a failure prints two readable words,
  // followed by the detail that explains the choice.
  EXPECT_EQ(PushOutcome::name(outcome.code), PushOutcome::name(row.code)) << outcome.detail;
  // rewritten() has to agree with the code in both directions: true for Code::rewritten, and false
  // for each other code.
  EXPECT_EQ(outcome.rewritten(), row.code == Code::rewritten);
  if (row.code == Code::rewritten) {
    EXPECT_EQ(outcome.detail, "");
  }
  // Words are looked for as substrings, each on its own. The text around them may change freely,
  // and their order is not checked; where order or joining matters, a row puts the whole stretch
  // into one string.
  for (const std::string& word : row.words) {
    EXPECT_NE(outcome.detail.find(word), std::string::npos)
        << "'" << word << "' missing from: " << outcome.detail;
  }
  // These catch a detail that has the right words but also those of a nearby case. The search is
  // for plain text, so a short entry such as "room" rules out those letters anywhere in the
  // detail, even inside a longer word.
  for (const std::string& word : row.absentWords) {
    EXPECT_EQ(outcome.detail.find(word), std::string::npos)
        << "'" << word << "' wrongly in: " << outcome.detail;
  }
  // This is an ASSERT because the loop below indexes the outcome's warnings by the row's count,
  // and a shorter list would be read past its end. It also makes a row that lists no warnings a
  // check that none is given, in each of the tables.
  ASSERT_EQ(outcome.warnings.size(), row.warnings.size());
  // Comparing by index fixes the order of the warnings as well as their kinds. Each detail is
  // again matched by a part of its text.
  for (std::size_t index = 0; index < row.warnings.size(); ++index) {
    const PushOutcome::Warning& warning = outcome.warnings[index];
    EXPECT_EQ(PushOutcome::name(warning.code), PushOutcome::name(row.warnings[index].first));
    EXPECT_NE(warning.detail.find(row.warnings[index].second), std::string::npos)
        << "'" << row.warnings[index].second << "' missing from: " << warning.detail;
  }
}

const std::chrono::milliseconds kTwoSeconds{2000};

// Neighbouring rows differ in one input. "Refused" and "WarnedAfterTheRequestFailed" share one
// failed request, and the 2000 ms warning alone moves the code from exchangeFailed to timeRanOut;
// a rewritten body stays `rewritten` even after that warning. In "AnsweredOnOneLine" the line
// break inside the reply becomes a space, and a run of 180 of its 300 x's must stand right before
// the ellipsis, so the quote is cut and the cut is marked.
INSTANTIATE_TEST_SUITE_P(
    Pushes, PushOutcomeClassify,
    testing::Values(
        OutcomeCase{"Rewritten",
                    Shown::delivered,
                    "3 texts",
                    {task({answered(200, "{}")})},
                    {},
                    Code::rewritten,
                    {}},
        OutcomeCase{"RewrittenAfterTheWarning",
                    Shown::delivered,
                    "3 texts",
                    {task({answered(200, "{}")})},
                    kTwoSeconds,
                    Code::rewritten,
                    {}},
        OutcomeCase{"NotForExtension",
                    Shown::atOnce,
                    "sent",
                    {},
                    {},
                    Code::notForExtension,
                    {"mutable-content", "alert"}},
        OutcomeCase{"NoExchange",
                    Shown::delivered,
                    "sent",
                    {},
                    {},
                    Code::noExchange,
                    {"without making a request", "none of a wake push's members",
                     "\"rvk\": \"wake\"", "\"o\"", "\"d\"", "\"r\""},
                    {},
                    {},
                    JSONValue{{"aps", {{"alert", "sent"}}}}},
        OutcomeCase{"NoExchangeFromAWakePush",
                    Shown::delivered,
                    "sent",
                    {},
                    {},
                    Code::noExchange,
                    {"without making a request, though the push carries every member a wake "
                     "push needs"}},
        OutcomeCase{"Refused",
                    Shown::delivered,
                    "sent",
                    {task({failed("could not connect: Connection refused")})},
                    {},
                    Code::exchangeFailed,
                    {"POST https://127.0.0.1:8443/api/v1/wake/seen", "no answer",
                     "could not connect: Connection refused"}},
        OutcomeCase{"AnswerTooLongToTake",
                    Shown::delivered,
                    "sent",
                    {task({[] {
                      // The lambda is called on the spot to get an answer that has both a status
                      // and an error, which neither helper gives: failed() would set the status to
                      // 0, and the detail would then speak of no answer at all.
                      Transaction cut = answered(200, "");
                      // The words of the error matter, not just its presence. With this text a 200
                      // is replyUnusable, because an answer came and was too long; with
                      // "connection lost" in its place, as in "AnswerCutInTransit", a 200 is
                      // exchangeFailed.
                      cut.error = "reply longer than 1 MiB";
                      return cut;
                    }()})},
                    {},
                    Code::replyUnusable,
                    {"the wake server answered 200, but its body runs past the 1 MiB the "
                     "extension reads"},
                    {"no answer", "status was"}},
        OutcomeCase{"AnswerTooLongToTakeWithAnError",
                    Shown::delivered,
                    "sent",
                    {task({[] {
                      // The same error as in the row above, with a 500 instead of a 200. The
                      // status now decides: the code is exchangeAnswered, and the length of the
                      // body is only mentioned along with it.
                      Transaction cut = answered(500, "");
                      cut.error = "reply longer than 1 MiB";
                      return cut;
                    }()})},
                    {},
                    Code::exchangeAnswered,
                    {"the wake server answered 500 with a body longer than the 1 MiB the "
                     "extension reads"},
                    {"no answer"}},
        OutcomeCase{"AnswerCutInTransit",
                    Shown::delivered,
                    "sent",
                    {task({[] {
                      // The 6 bytes that arrived are the start of a JSON object. Read as a reply
                      // they would be broken JSON, so the row shows that the lost connection is
                      // reported and the fragment is not judged as the server's answer.
                      Transaction cut = answered(200, R"({"wait)");
                      // The row requires the part up to "connection lost" in the detail, after the
                      // status and the statement that the body did not arrive whole.
                      cut.error = "connection lost: Connection reset by peer";
                      return cut;
                    }()})},
                    {},
                    Code::exchangeFailed,
                    {"POST https://127.0.0.1:8443/api/v1/wake/seen was answered 200, but its "
                     "body did not arrive whole: connection lost"},
                    {"no answer"}},
        OutcomeCase{"DeliveredWhileStillWaiting",
                    Shown::delivered,
                    "sent",
                    {task({waiting("the TLS handshake")}, /*completed=*/false)},
                    {},
                    Code::exchangeFailed,
                    {"the extension delivered while the request was still waiting for the TLS "
                     "handshake"}},
        OutcomeCase{"DeliveredWhileConnecting",
                    Shown::delivered,
                    "sent",
                    {task({waiting("connecting")}, /*completed=*/false)},
                    {},
                    Code::exchangeFailed,
                    {"the extension delivered while the request was still connecting"}},
        OutcomeCase{"Answered500",
                    Shown::delivered,
                    "sent",
                    {task({answered(500, R"({"error":"boom"})")})},
                    {},
                    Code::exchangeAnswered,
                    {R"(the wake server answered 500: {"error":"boom"})"}},
        OutcomeCase{"AnsweredEmpty",
                    Shown::delivered,
                    "sent",
                    {task({answered(204, "")})},
                    {},
                    Code::exchangeAnswered,
                    {"answered 204 with an empty body"}},
        OutcomeCase{"AnsweredOnOneLine",
                    Shown::delivered,
                    "sent",
                    {task({answered(500, "{\"waiting\":\n0}" + std::string(300, 'x'))})},
                    {},
                    Code::exchangeAnswered,
                    {"answered 500: {\"waiting\": 0}xx", std::string(180, 'x') + "…"}},
        OutcomeCase{"AnsweredAnother2xx",
                    Shown::delivered,
                    "sent",
                    {task({answered(201, R"({"waiting":3})")})},
                    {},
                    Code::exchangeAnswered,
                    {R"(answered 201: {"waiting":3}; the count is read only from a 200)"}},
        OutcomeCase{"AnsweredARedirectThatDroppedTheReport",
                    Shown::delivered,
                    "sent",
                    {task({answered(303, ""),
                           answered(405, "", "GET", "https://127.0.0.1:8443/moved/seen")})},
                    {},
                    Code::exchangeAnswered,
                    {"answered 405",
                     "the 303 answer to POST "
                     "https://127.0.0.1:8443/api/v1/wake/seen sent it on as a GET "
                     "to https://127.0.0.1:8443/moved/seen without the report's "
                     "body"}},
        OutcomeCase{"AnsweredAfterARedirect",
                    Shown::delivered,
                    "sent",
                    {task({answered(301, ""),
                           answered(405, "", "GET", "https://127.0.0.1:8443/moved/seen")})},
                    {},
                    Code::exchangeAnswered,
                    {"answered 405", "POST https://127.0.0.1:8443/api/v1/wake/seen → 301",
                     "then GET https://127.0.0.1:8443/moved/seen"}},
        OutcomeCase{"TheLastTaskCounts",
                    Shown::delivered,
                    "sent",
                    {task({answered(200, "{}")}), task({answered(503, "busy")})},
                    {},
                    Code::exchangeAnswered,
                    {"answered 503: busy"}},
        OutcomeCase{"WarnedWhileWaiting",
                    Shown::delivered,
                    "sent",
                    {task({waiting("the answer")}, /*completed=*/false)},
                    kTwoSeconds,
                    Code::timeRanOut,
                    {"after 2.0 s",
                     "POST https://127.0.0.1:8443/api/v1/wake/seen was waiting "
                     "for the answer"},
                    {"had ended"}},
        // The request had ended before the warning; the extension then
        // delivered the push unchanged.
        OutcomeCase{"WarnedAfterTheRequestWasAnswered",
                    Shown::delivered,
                    "sent",
                    {task({answered(200, R"({"waiting":0})")})},
                    kTwoSeconds,
                    Code::timeRanOut,
                    {"after 2.0 s", "its request had ended",
                     "the wake server answered 200 with a waiting count of 0"},
                    {"was waiting for"}},
        OutcomeCase{"WarnedAfterTheRequestFailed",
                    Shown::delivered,
                    "sent",
                    {task({failed("could not connect: Connection refused")})},
                    kTwoSeconds,
                    Code::timeRanOut,
                    {"its request had ended", "could not connect: Connection refused"},
                    {"was waiting for"}},
        OutcomeCase{"WarnedAndTheExtensionCancelled",
                    Shown::delivered,
                    "sent",
                    {task({failed("cancelled while waiting for the answer")})},
                    kTwoSeconds,
                    Code::timeRanOut,
                    {"after 2.0 s; it cancelled POST https://127.0.0.1:8443/api/v1/wake/seen, "
                     "which was still waiting for the answer"},
                    {"had ended", "no answer"}},
        OutcomeCase{"WarnedWithoutARequest",
                    Shown::delivered,
                    "sent",
                    {},
                    kTwoSeconds,
                    Code::timeRanOut,
                    {"after 2.0 s", "no request"}},
        OutcomeCase{"NothingInTheGrace",
                    Shown::afterGrace,
                    "sent",
                    {},
                    kTwoSeconds,
                    Code::timeRanOut,
                    {"after 2.0 s", "delivered nothing"}},
        OutcomeCase{"ExtensionEnded",
                    Shown::extensionEnded,
                    "sent",
                    {},
                    {},
                    Code::extensionEnded,
                    {"the extension process was killed by signal 11 (SIGSEGV)"}},
        OutcomeCase{
            "PhoneStopped", Shown::phoneStopped, "sent", {}, {}, Code::phoneStopped, {"SIGTERM"}}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// A request that waited `waited` for room in the session; unfinished when
// the wait has not ended.
Transaction afterRoomWait(Transaction transaction, std::chrono::milliseconds waited,
                          bool ended = true) {
  // A fixed moment keeps the rows the same from run to run. Its value does not matter to them,
  // since the expected words speak of the length of the wait: 6000 ms after the start gives "6.0
  // s".
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  transaction.roomWaitStart = start;
  // Without an end there is no length to state, so `waited` is ignored when `ended` is false, and
  // the row that does this passes 0. That detail is expected to explain the session's limit in
  // brackets and not to say "had waited".
  if (ended) transaction.roomWaitEnd = start + waited;
  return transaction;
}

// A request whose TLS handshake failed as the session words it, after the
// server presented `certificate`.
Transaction tlsFailed(std::string error, std::string certificate = {}) {
  // The error's wording is the input under test here. Between "Expired" and "NotYetValid" it is
  // the sole difference, yet the two expect different explanations, so the texts have to stay in
  // step with the ones the session really writes.
  Transaction transaction = failed(std::move(error));
  // Left empty, it stands for a record without the certificate: the explanation and the next step
  // are still expected, but nothing about what was "presented".
  transaction.peerCertificate = std::move(certificate);
  return transaction;
}

// One string, joined from its two literals, that a detail has to repeat unchanged. It names a host
// other than the one in the request's URL, which suits the mismatch row. The expired and the
// not-yet-valid row share it, so the verdict cannot come from comparing the validity dates in it
// with a clock; it comes from the error.
constexpr char kPresented[] =
    "subject \"CN=wake\", names DNS:wake.example, issuer \"CN=Lab CA\", valid from "
    "2026-01-01 00:00:00 UTC to 2027-01-01 00:00:00 UTC";
// Starts with "for room" because it follows a duration, as in "it had waited 6.0 s for room in
// ...". The number in it is part of the expected text, so a change of the session's limit has to
// be made here and in the row "WarnedStillWaitingForRoom", which words the limit in its own way.
constexpr char kRoomLimit[] =
    "for room in the extension's HTTP session, which runs 32 exchanges to one origin at a time";

// The first rows fix when a wait for room is told: 6000 ms before a warning is, 99 ms is not, and
// a wait that ended in an answer is left out however long it was. The TLS rows check that a known
// error gets a cause and a next step. Their absent words keep similar advice apart: a self-signed
// certificate is itself given to --ca-file, while one in a chain asks for that of the CA that
// signed it.
INSTANTIATE_TEST_SUITE_P(
    RoomAndTLS, PushOutcomeClassify,
    testing::Values(
        OutcomeCase{"WarnedAfterWaitingForRoom",
                    Shown::delivered,
                    "sent",
                    {task({afterRoomWait(waiting("the answer"), std::chrono::milliseconds(6000))},
                          /*completed=*/false)},
                    kTwoSeconds,
                    Code::timeRanOut,
                    {"was waiting for the answer; it had waited 6.0 s " + std::string(kRoomLimit)}},
        OutcomeCase{"WarnedStillWaitingForRoom",
                    Shown::delivered,
                    "sent",
                    {task({afterRoomWait(waiting("room in the session to start"),
                                         std::chrono::milliseconds(0), /*ended=*/false)},
                          /*completed=*/false)},
                    kTwoSeconds,
                    Code::timeRanOut,
                    {"was waiting for room in the session to start (the extension's HTTP session "
                     "runs 32 exchanges to one origin at a time)"},
                    {"had waited"}},
        // A wait too short to matter is not said.
        OutcomeCase{"WarnedAfterABriefWaitForRoom",
                    Shown::delivered,
                    "sent",
                    {task({afterRoomWait(waiting("the answer"), std::chrono::milliseconds(99))},
                          /*completed=*/false)},
                    kTwoSeconds,
                    Code::timeRanOut,
                    {"was waiting for the answer"},
                    {"room"}},
        OutcomeCase{
            "TimedOutWaitingForRoom",
            Shown::delivered,
            "sent",
            {task({afterRoomWait(failed("no data for 10 s"), std::chrono::milliseconds(10000))})},
            {},
            Code::exchangeFailed,
            {"got no answer: no data for 10 s; it had waited 10.0 s " + std::string(kRoomLimit)}},
        // An answer's detail does not speak of the wait: it did not matter.
        OutcomeCase{"AnsweredAfterWaitingForRoom",
                    Shown::delivered,
                    "sent",
                    {task({afterRoomWait(answered(500, "busy"), std::chrono::milliseconds(6000))})},
                    {},
                    Code::exchangeAnswered,
                    {"answered 500: busy"},
                    {"room"}},
        OutcomeCase{"NameMismatch",
                    Shown::delivered,
                    "sent",
                    {task({tlsFailed("host name mismatch: SSL: no alternative certificate "
                                     "subject name matches target host name '127.0.0.1'",
                                     kPresented)})},
                    {},
                    Code::exchangeFailed,
                    {"POST https://127.0.0.1:8443/api/v1/wake/seen failed in the TLS handshake: "
                     "the server's certificate does not name 127.0.0.1",
                     std::string("it presented ") + kPresented,
                     "next: serve a certificate whose subject alternative names include "
                     "127.0.0.1, or give \"o\" a name the certificate carries"},
                    {"got no answer"}},
        OutcomeCase{
            "Expired",
            Shown::delivered,
            "sent",
            {task({tlsFailed("certificate verify failed: certificate has expired", kPresented)})},
            {},
            Code::exchangeFailed,
            {"has expired", kPresented, "next: renew the certificate"},
            {"--ca-file"}},
        OutcomeCase{"NotYetValid",
                    Shown::delivered,
                    "sent",
                    {task({tlsFailed("certificate verify failed: certificate is not yet valid",
                                     kPresented)})},
                    {},
                    Code::exchangeFailed,
                    {"is not valid yet", "the server's clock"}},
        OutcomeCase{
            "SelfSigned",
            Shown::delivered,
            "sent",
            {task({tlsFailed("certificate verify failed: self-signed certificate", kPresented)})},
            {},
            Code::exchangeFailed,
            {"is self-signed", "give --ca-file that certificate"},
            {"CA that signed it"}},
        OutcomeCase{"SelfSignedInTheChain",
                    Shown::delivered,
                    "sent",
                    {task({tlsFailed("certificate verify failed: self-signed certificate in "
                                     "certificate chain",
                                     kPresented)})},
                    {},
                    Code::exchangeFailed,
                    {"not signed by a CA the phone trusts",
                     "give --ca-file the certificate of the CA that signed it"},
                    {"is self-signed"}},
        // Without the certificate (a record that lost it), the rest is said.
        OutcomeCase{"UntrustedWithoutTheCertificate",
                    Shown::delivered,
                    "sent",
                    {task({tlsFailed(
                        "certificate verify failed: unable to get local issuer certificate")})},
                    {},
                    Code::exchangeFailed,
                    {"not signed by a CA the phone trusts",
                     "(certificate verify failed: unable "
                     "to get local issuer certificate); "
                     "next: give --ca-file"},
                    {"presented"}},
        OutcomeCase{"PlainHTTP",
                    Shown::delivered,
                    "sent",
                    {task({tlsFailed("TLS handshake failed: OpenSSL/3.0.19: error:0A00010B:SSL "
                                     "routines::wrong version number")})},
                    {},
                    Code::exchangeFailed,
                    {"the port answered in plain HTTP, not TLS", "wrong version number",
                     "give \"o\" the port that speaks HTTPS"}},
        OutcomeCase{"HandshakeStalled",
                    Shown::delivered,
                    "sent",
                    {task({tlsFailed("the TLS handshake stalled: no data for 10 s")})},
                    {},
                    Code::exchangeFailed,
                    {"the TLS handshake stalled: the server took the connection but never "
                     "answered the handshake (no data for 10 s)"}},
        // Another handshake failure keeps the session's own words.
        OutcomeCase{"OtherHandshakeFailure",
                    Shown::delivered,
                    "sent",
                    {task({tlsFailed("TLS handshake failed: sslv3 alert handshake failure")})},
                    {},
                    Code::exchangeFailed,
                    {"got no answer: TLS handshake failed: sslv3 alert handshake failure"},
                    {"plain HTTP", "next:"}}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// A 200 answer shown as sent, one row per way its body fails to be the count.
OutcomeCase reply(const char* name, Transaction answer, Code code, std::vector<std::string> words,
                  std::vector<std::string> absent = {}) {
  // The empty braces after the task are the unset warning: with a time there, these rows would be
  // about timeRanOut and not about the reply. Warnings, user info and the earlier receipt keep
  // their defaults, so each row also requires that a push shown as sent comes with no warnings,
  // even when its Content-Type is not JSON.
  return OutcomeCase{name, Shown::delivered, "sent",           {task({std::move(answer)})}, {},
                     code, std::move(words), std::move(absent)};
}

// The length is given because the data holds zero bytes. Built from the literal alone, the string
// would end before the first of them, after 3 bytes instead of 12.
const std::string kGzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56", 12);

// Byte positions count from 0. In {"waiting":3,} the name with its quotes takes bytes 1 to 9, the
// colon 10, the 3 is at 11 and the comma at 12, so the brace that should not follow is at 13.
// Whole numbers are judged by value: 2.0 counts as 2 and 2.5 is refused, as is
// 9223372036854775808, one above the largest signed 64-bit number. A repeated "waiting" is judged
// by its last value. The compressed row forbids "NUL", so the gzip explanation must win over the
// one for zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, PushOutcomeClassify,
    testing::Values(
        reply("NoneWaiting", answered(200, R"({"waiting":0})"), Code::noneWaiting,
              {"the wake server answered 200 with a waiting count of 0, and a count below 1 "
               "leaves the push as sent"}),
        reply("NegativeCount", answered(200, R"({"waiting":-4,"more":[1,2]})"), Code::noneWaiting,
              {"a waiting count of -4"}),
        reply("CountNotShown", answered(200, R"({"waiting":2.0})"), Code::countNotShown,
              {"a waiting count of 2, yet the extension showed the push as sent"}),
        reply("NotJSON",
              withHeaders(answered(200, "hello, this is not json"),
                          {{"Content-Type", "text/plain; charset=utf-8"}}),
              Code::replyUnusable,
              {"the wake server answered 200, but its body is not JSON: at byte 0 it has 'h' "
               "where a JSON value must come",
               "its Content-Type is \"text/plain; charset=utf-8\", not application/json",
               ": hello, this is not json"}),
        reply("TrailingComma", answered(200, R"({"waiting":3,})"), Code::replyUnusable,
              {"at byte 13 it has '}' where a member's name in double quotes (no comma comes "
               "before '}') must come"},
              {"Content-Type"}),
        reply("TrailingBytes", answered(200, R"({"waiting":3} x)"), Code::replyUnusable,
              {"at byte 14 it has 'x', after the JSON text has ended"}),
        reply("SingleQuotes", answered(200, R"({'waiting':3})"), Code::replyUnusable,
              {"at byte 1 it has a single quote (') where a member's name in double quotes "
               "must come"}),
        reply("CutShort", answered(200, R"({"waiting":)"), Code::replyUnusable,
              {"it ends at byte 11 where a JSON value must come"}),
        reply("NotUTF8", answered(200, "{\"waiting\":\"\xff\"}"), Code::replyUnusable,
              {"at byte 12 it has the byte 0xff where valid UTF-8 inside a string must come"}),
        reply("NulByte", answered(200, std::string("{\"waiting\":3\0}", 14)), Code::replyUnusable,
              {"its body holds a NUL byte at byte 12"}),
        reply("TooDeep", answered(200, std::string(600, '[') + std::string(600, ']')),
              Code::replyUnusable, {"its body nests deeper than 512 levels"}),
        reply("AnArray", answered(200, "[3]"), Code::replyUnusable,
              {"its body is a JSON array, not an object: [3]"}),
        reply("Null", answered(200, "null"), Code::replyUnusable,
              {"its body is the JSON null, not an object"}),
        reply("ANumber", answered(200, "3"), Code::replyUnusable,
              {"its body is the JSON number 3, not an object"}),
        reply("EmptyObject", answered(200, "{}"), Code::replyUnusable,
              {"its body is an empty object, without the member \"waiting\""}),
        reply("OtherMembers", answered(200, R"({"count":3,"ok":true})"), Code::replyUnusable,
              {"its object has no member \"waiting\", only \"count\" and \"ok\" (names are "
               "case-sensitive)"}),
        reply("ManyMembers",
              answered(200, R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1})"),
              Code::replyUnusable, {R"(only "a", "b", "c", "d", "e", "f", "g", "h" and 2 more)"}),
        reply("WrongCase", answered(200, R"({"Waiting":3})"), Code::replyUnusable,
              {"no member \"waiting\", only \"Waiting\"; names are case-sensitive, and "
               "\"Waiting\" is not \"waiting\""}),
        reply("AString", answered(200, R"({"waiting":"3"})"), Code::replyUnusable,
              {"its \"waiting\" is a string, \"3\", not a number (write it without the quotes)"}),
        reply("AWordString", answered(200, R"({"waiting":"three"})"), Code::replyUnusable,
              {"its \"waiting\" is a string, \"three\", not a number"}, {"without the quotes"}),
        reply("ABoolean", answered(200, R"({"waiting":true})"), Code::replyUnusable,
              {"its \"waiting\" is true, a boolean, not a number"}),
        reply("NullCount", answered(200, R"({"waiting":null})"), Code::replyUnusable,
              {"its \"waiting\" is null, not a number"}),
        reply("AList", answered(200, R"({"waiting":[3]})"), Code::replyUnusable,
              {"its \"waiting\" is an array, not a number"}),
        reply("AFraction", answered(200, R"({"waiting":2.5})"), Code::replyUnusable,
              {"its \"waiting\" is 2.5, not a whole number"}),
        reply("OutOfRange", answered(200, R"({"waiting":9223372036854775808})"),
              Code::replyUnusable,
              {"its \"waiting\" is 9223372036854775808, outside the signed 64-bit range"}),
        reply("OutOfRangeByItsExponent", answered(200, R"({"waiting":1e400})"), Code::replyUnusable,
              {"its \"waiting\" is 1e400, outside the signed 64-bit range"}),
        reply("ANumberTooLargeToRead", answered(200, R"({"pad":-1e999,"waiting":3})"),
              Code::replyUnusable,
              {"its body holds the number -1e999, too large for the JSON reader to take"}),
        reply("TheLastCountCounts", answered(200, R"({"waiting":3,"waiting":"3"})"),
              Code::replyUnusable, {"its last \"waiting\" is a string"}),
        reply("Empty", answered(200, ""), Code::replyUnusable,
              {"the wake server answered 200, but its body is empty"}),
        reply("EncodedAsAsked",
              withHeaders(answered(200, kGzipped),
                          {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}),
              Code::replyUnusable,
              {"its body comes in the \"gzip\" encoding (Content-Encoding), which the request "
               "did not ask for"}),
        reply("CompressedWithoutSaying", answered(200, kGzipped), Code::replyUnusable,
              {"its body starts with the bytes 1f 8b of a gzip stream: it looks compressed, "
               "with no Content-Encoding to say so"},
              {"NUL", "\x8b"}),
        reply("CutInTheRecordWithoutTheCount",
              cutInTheRecord(R"({"pad":")" + std::string(20000, 'x'), 30000), Code::replyUnusable,
              {"its body of 30000 bytes has no member \"waiting\" in the first 16384 bytes the "
               "record keeps"}),
        reply("CutInTheRecordAfterTheCount",
              cutInTheRecord(R"({"waiting":0,"pad":")" + std::string(20000, 'x'), 30000),
              Code::noneWaiting, {"a waiting count of 0"}),
        reply("CutInTheRecordAfterABadCount",
              cutInTheRecord(R"({"waiting":"0","pad":")" + std::string(20000, 'x'), 30000),
              Code::replyUnusable, {"its \"waiting\" is a string"})),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// A push the extension delivered without a request, one row per member a
// wake push lacks or carries wrong.
OutcomeCase malformed(const char* name, std::vector<std::pair<std::string, JSONValue>> changes,
                      std::vector<std::string> words) {
  // Put in front of the row's own words, this makes each row check the shared opening too. It is
  // what separates these pushes from "NoExchangeFromAWakePush", where the members are in order and
  // the detail says so instead.
  words.insert(words.begin(),
               "the extension delivered without making a request, as for a push "
               "that is not a wake push: ");
  // The first pair of empty braces is no tasks and no warning time, which together with
  // `delivered` leads to noExchange. The second pair, absent words and warnings, is there because
  // the user info comes after them and the fields are filled by position.
  return OutcomeCase{name,
                     Shown::delivered,
                     "sent",
                     {},
                     {},
                     Code::noExchange,
                     std::move(words),
                     {},
                     {},
                     wakeUserInfo(std::move(changes))};
}

// Most rows change one member, and its complaint is the one looked for. "EveryMemberWrong" breaks
// all four and expects one unbroken string, which fixes what the others leave open: the complaints
// come in the order "rvk", "o", "d", "r", are joined by "; ", and end with the list of what a wake
// push carries. The letter-case rows show that "Wake" and "HTTPS" are refused but explained
// differently from a plainly wrong value.
INSTANTIATE_TEST_SUITE_P(
    WakeMembers, PushOutcomeClassify,
    testing::Values(
        malformed("MarkerMissing", {{"rvk", "(none)"}},
                  {"\"rvk\": \"wake\", which marks a wake push, is missing"}),
        malformed("MarkerCase", {{"rvk", "Wake"}},
                  {"\"rvk\" is \"Wake\", not exactly \"wake\" (letter case counts)"}),
        malformed("MarkerOther", {{"rvk", "wakeup"}}, {"\"rvk\" is \"wakeup\", not \"wake\""}),
        malformed("MarkerNotAText", {{"rvk", JSONValue::array({"wake"})}},
                  {"\"rvk\" is an array, not the text \"wake\""}),
        malformed("OriginMissing", {{"o", "(none)"}},
                  {"\"o\" (the wake server's https origin) is missing"}),
        malformed("OriginNotAText", {{"o", 7}},
                  {"\"o\" is a number, where the wake server's origin must be a text"}),
        malformed("OriginEmpty", {{"o", ""}},
                  {"\"o\" is empty, where the wake server's https origin belongs"}),
        malformed("OriginPlainHTTP", {{"o", "http://127.0.0.1:8443"}},
                  {"\"o\" is \"http://127.0.0.1:8443\", whose scheme is \"http\": the report "
                   "goes only over https"}),
        malformed("OriginSchemeCase", {{"o", "HTTPS://127.0.0.1:8443"}},
                  {"whose scheme is \"HTTPS\", not exactly \"https\" (letter case counts)"}),
        malformed("OriginWithoutScheme", {{"o", "wake.example"}},
                  {"\"o\" is \"wake.example\", which has no scheme: it begins https://"}),
        malformed("OriginNotAURL", {{"o", "https://[::1"}},
                  {"\"o\" is \"https://[::1\", which followed by \"/api/v1/wake/seen\" is not a "
                   "URL"}),
        malformed("DeviceMissing", {{"d", "(none)"}}, {"\"d\" (the device) is missing"}),
        malformed("DeviceNotAText", {{"d", 5}},
                  {"\"d\" is a number, where the device must be a text"}),
        malformed("DeviceEmpty", {{"d", ""}}, {"\"d\" (the device) is empty"}),
        malformed("ReceiptMissing", {{"r", "(none)"}}, {"\"r\" (the receipt) is missing"}),
        malformed("ReceiptNotAText", {{"r", JSONValue::object()}},
                  {"\"r\" is an object, where the receipt must be a text"}),
        malformed("ReceiptEmpty", {{"r", ""}}, {"\"r\" (the receipt) is empty"}),
        malformed("EveryMemberWrong", {{"rvk", "WAKE"}, {"o", "http://x"}, {"d", 5}, {"r", ""}},
                  {"\"rvk\" is \"WAKE\", not exactly \"wake\" (letter case counts); \"o\" is "
                   "\"http://x\", whose scheme is \"http\": the report goes only over https; \"d\" "
                   "is a number, where the device must be a text; \"r\" (the receipt) is empty; "
                   "a wake push carries \"rvk\": \"wake\", \"o\", \"d\" and \"r\""})),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

using PushOutcome::WarningCode;

// A rewritten push, one row per warning it may carry.
OutcomeCase warned(const char* name, std::vector<Transaction> answers,
                   std::vector<std::pair<WarningCode, std::string>> warnings,
                   JSONValue userInfo = wakeUserInfo(), std::string receiptSeenOn = {}) {
  // `answers` become one task, so two of them are a redirect and its target, not two requests. The
  // body "3 texts" differs from "sent", which makes the push rewritten; its detail must then be
  // empty, so the words and absent words are left empty and the findings are expected as warnings.
  return OutcomeCase{name,
                     Shown::delivered,
                     "3 texts",
                     {task(std::move(answers))},
                     {},
                     Code::rewritten,
                     {},
                     {},
                     std::move(warnings),
                     std::move(userInfo),
                     std::move(receiptSeenOn)};
}

// The plain good answer: a 200 to the POST itself, a JSON type and a count of 3. Used as it is, it
// causes no warning, so whatever warning a row expects comes from the headers, the user info or
// the receipt that the row adds.
const Transaction kThree = answered(200, R"({"waiting":3})");

// A 302 that turned the POST into a GET warns, and a 307 that kept it does not. The type's letter
// case, a charset and a "+json" suffix are accepted. The origin rows leave the recorded URL alone
// and change "o", so the address in the warning is built from the push: "/ok/3/" followed by
// "/api/v1/wake/seen" gives "/ok/3//api/v1/wake/seen". The last row fixes the order of the
// warnings: redirect, content type, receipt, origin.
INSTANTIATE_TEST_SUITE_P(
    Warnings, PushOutcomeClassify,
    testing::Values(
        warned("None", {kThree}, {}),
        warned("JSONWithACharset",
               {withHeaders(kThree, {{"content-type", "Application/JSON ; charset=utf-8"}})}, {}),
        warned("AJSONSuffixType",
               {withHeaders(kThree, {{"Content-Type", "application/vnd.wake+json"}})}, {}),
        warned("ContentTypeNotJSON", {withHeaders(kThree, {{"Content-Type", "text/html"}})},
               {{WarningCode::contentTypeNotJSON,
                 "the answer's body was read as JSON, but its Content-Type is \"text/html\", not "
                 "application/json"}}),
        warned("NoContentType", {withHeaders(kThree, {})},
               {{WarningCode::contentTypeNotJSON, "it carries no Content-Type"}}),
        warned("RedirectDroppedTheReport",
               {answered(302, ""), answered(200, R"({"waiting":3})", "GET",
                                            "https://127.0.0.1:8443/moved/api/v1/wake/seen")},
               {{WarningCode::redirectDroppedReport,
                 "the 302 answer to POST https://127.0.0.1:8443/api/v1/wake/seen sent it on as a "
                 "GET to https://127.0.0.1:8443/moved/api/v1/wake/seen without the report's body, "
                 "so the report never reached the server"}}),
        warned("RedirectKeptThePost",
               {answered(307, ""), answered(200, R"({"waiting":3})", "POST",
                                            "https://127.0.0.1:8443/moved/api/v1/wake/seen")},
               {}),
        warned("ReceiptRepeated", {kThree},
               {{WarningCode::receiptRepeated,
                 "the receipt \"receipt-1\" (\"r\") came before, on line 3; give each wake push "
                 "a receipt of its own"}},
               wakeUserInfo(), "line 3"),
        warned("OriginTrailingSlash", {kThree},
               {{WarningCode::originTrailingSlash,
                 "\"o\" ends in '/', so the report goes to "
                 "\"https://127.0.0.1:8443/ok/3//api/v1/wake/seen\", with a doubled slash"}},
               wakeUserInfo({{"o", "https://127.0.0.1:8443/ok/3/"}})),
        warned("OriginQuery", {kThree},
               {{WarningCode::originQuery,
                 "\"o\" holds a query, so \"/api/v1/wake/seen\" lands in the query: the report "
                 "goes to \"https://127.0.0.1:8443/ok?x=1/api/v1/wake/seen\""}},
               wakeUserInfo({{"o", "https://127.0.0.1:8443/ok?x=1"}})),
        warned("OriginFragment", {kThree},
               {{WarningCode::originFragment,
                 "\"o\" holds a fragment, and a fragment is never sent: the report goes to "
                 "\"https://127.0.0.1:8443/ok\", without \"/api/v1/wake/seen\""}},
               wakeUserInfo({{"o", "https://127.0.0.1:8443/ok#top"}})),
        warned("EveryWarningInOrder",
               {answered(301, ""),
                withHeaders(answered(200, R"({"waiting":3})", "GET", "https://127.0.0.1:8443/b"),
                            {{"Content-Type", "text/plain"}})},
               {{WarningCode::redirectDroppedReport, "the 301"},
                {WarningCode::contentTypeNotJSON, "text/plain"},
                {WarningCode::receiptRepeated, "push apns-1"},
                {WarningCode::originTrailingSlash, "doubled slash"}},
               wakeUserInfo({{"o", "https://127.0.0.1:8443/"}}), "push apns-1")),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// Where "o" sends the report is said on a push shown as sent too, in its
// detail, where it is most often why the answer was not the count.
TEST(PushOutcomeOrigin, ANotRewrittenPushSaysWhereItsOriginSentTheReport) {
  // The records and the user info are named variables because Observed takes their addresses; they
  // have to live until classify() has returned.
  const std::vector<URLSessionTaskMetrics> tasks = {task({answered(404, "")})};
  // With '?' in the origin, the path added after it becomes part of the query value, so the server
  // is asked for "/ok" and not for the report's path. The 404 above stands for what a server may
  // well say to that.
  const JSONValue userInfo = wakeUserInfo({{"o", "https://127.0.0.1:8443/ok?x=1"}});
  PushOutcome::Observed observed;
  observed.shown = Shown::delivered;
  observed.sentBody = "sent";
  observed.shownBody = "sent";
  observed.tasks = &tasks;
  observed.userInfo = &userInfo;
  // A receipt seen before would earn a rewritten push a warning. It is set here so that the last
  // check of this test means something: on a push shown as sent it must produce none.
  observed.receiptSeenOn = "line 1";
  const PushOutcome::Outcome outcome = PushOutcome::classify(observed);
  EXPECT_EQ(outcome.code, Code::exchangeAnswered);
  // The whole text is compared, not parts of it as in the tables, so this also fixes the order and
  // the joins: first what the server answered, then where the origin sent the report, then what to
  // change.
  EXPECT_EQ(outcome.detail,
            "the wake server answered 404 with an empty body; \"o\" holds a query, so "
            "\"/api/v1/wake/seen\" lands in the query: the report goes to "
            "\"https://127.0.0.1:8443/ok?x=1/api/v1/wake/seen\"; give \"o\" without '?'");
  // The remark on the origin has moved into the detail, so it must not come a second time as a
  // warning, nor may the repeated receipt.
  EXPECT_TRUE(outcome.warnings.empty());
}

// Every code and warning has a name of its own in the shown line's words.
TEST(PushOutcomeNames, AreDistinctAndLowerCaseWords) {
  // One set takes the names of both enums, so a warning that shares its name with a code is caught
  // as well as a clash within either. The set holds views, which relies on name() returning text
  // that outlives the call.
  std::set<std::string_view> names;
  // The cast from an index relies on the enumerators being numbered from 0 without gaps, with
  // kCodeCount as their number. A code added without raising the count would not be looked at
  // here.
  for (std::size_t index = 0; index < PushOutcome::kCodeCount; ++index) {
    names.insert(PushOutcome::name(static_cast<Code>(index)));
  }
  // The same walk over the warnings, with the same need for gapless numbering up to
  // kWarningCodeCount.
  for (std::size_t index = 0; index < PushOutcome::kWarningCodeCount; ++index) {
    names.insert(PushOutcome::name(static_cast<WarningCode>(index)));
  }
  // A set drops duplicates, so its size reaches the sum of both counts only if no two names are
  // equal.
  EXPECT_EQ(names.size(), PushOutcome::kCodeCount + PushOutcome::kWarningCodeCount);
  for (const std::string_view name : names) {
    // Finding no character outside the list means that the name consists of lower-case letters and
    // hyphens. A capital, a space, a digit or an underscore fails, and the name is printed with
    // the failure.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos)
        << name;
  }
}

// A reply's line end is not part of what the server said: the detail ends
// with its last word, as a person reading it would quote it.
TEST(PushOutcomeQuote, AReplyEndingInALineEndIsQuotedWithoutIt) {
  // The reply ends in a carriage return and a line feed. A line break inside a reply is shown as a
  // space, so treating this one in the same way would leave a blank at the end of the quote.
  const std::vector<URLSessionTaskMetrics> tasks = {
      task({answered(500, "failing as the path asks\r\n")})};
  PushOutcome::Observed observed;
  observed.shown = Shown::delivered;
  observed.sentBody = "sent";
  observed.shownBody = "sent";
  observed.tasks = &tasks;
  // Only equality can show this: a search for the words, as in the tables, would pass with a blank
  // or a line end left after "asks". No user info is set, and the detail must accordingly hold
  // nothing beyond the answer.
  EXPECT_EQ(PushOutcome::classify(observed).detail,
            "the wake server answered 500: failing as the path asks");
}

}  // namespace
