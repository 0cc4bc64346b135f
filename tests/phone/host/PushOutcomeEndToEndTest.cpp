// What the phone says of each push it shows, end to end: the real binary, a
// real extension process, the test wake server answering the extension's
// request in the ways a server under development does.
#include <signal.h>
#include <strings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"
#include "tests/support/DeliveryRecord.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WakeServer.h"

namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

bool containsIgnoringCase(const std::string& text, const std::string& word) {
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (::strncasecmp(text.c_str() + at, word.c_str(), word.size()) == 0) return true;
  }
  return false;
}

enum class Server { loopback, wrongHost, expired, none };

struct OutcomeRow {
  const char* name;
  Server server;
  WakeServer::Reply reply;
  // The push: a wake push to the server unless `payload` is given.
  std::string payload;
  std::vector<std::string> arguments;
  bool rewritten;
  const char* code;
  // Words the detail holds (case aside); `recordWords` only once the record
  // reaches the phone (see DeliveryRecord.h), and a row with `needsRecord`
  // runs only then.
  std::vector<std::string> words{};
  std::vector<std::string> recordWords{};
  bool needsRecord = false;
  bool misbehaving = false;
};
void PrintTo(const OutcomeRow& row, std::ostream* out) { *out << row.name; }

class PushOutcomeEndToEnd : public testing::TestWithParam<OutcomeRow> {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  static const TestIdentity& identity(Server server) {
    switch (server) {
      case Server::wrongHost:
        return certificates_->wrongHost();
      case Server::expired:
        return certificates_->expired();
      default:
        return certificates_->loopback();
    }
  }
  static std::string wakePush(const std::string& origin) {
    return JSONValue{{"aps", {{"alert", {{"body", "Ready"}}}, {"mutable-content", 1}}},
                     {"rvk", "wake"},
                     {"o", origin},
                     {"d", "device-1"},
                     {"r", "receipt-1"}}
        .dump();
  }
  static TestCertificates* certificates_;
};
TestCertificates* PushOutcomeEndToEnd::certificates_ = nullptr;

TEST_P(PushOutcomeEndToEnd, SaysWhetherThePushWasRewrittenAndWhy) {
  const OutcomeRow& row = GetParam();
  const bool record = deliveriesCarryTheRecord();
  if (row.needsRecord && !record) GTEST_SKIP() << "deliveries do not carry the record yet";

  WakeServer server(identity(row.server), {{"/row", row.reply}});
  // Port 1 on loopback: nothing listens there, the connection is refused.
  const std::string origin =
      row.server == Server::none ? "https://127.0.0.1:1" : server.origin("/row");
  std::vector<std::string> arguments{"--ca-file", certificates_->authorityFile()};
  arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
  HostProcess host(row.misbehaving ? RAVELWICK_MISBEHAVING_BINARY : RAVELWICK_HOST_BINARY,
                   arguments);
  ASSERT_TRUE(host.writeLine(row.payload.empty() ? wakePush(origin) : row.payload));
  HostProcess::Result result = host.finish(milliseconds(30000));
  ASSERT_EQ(result.lines.size(), 1u) << result.errorText;

  const JSONValue shown = JSONValue::parse(result.lines[0]);
  EXPECT_EQ(shown["line"], 1);
  EXPECT_TRUE(shown["via"].is_string());
  EXPECT_TRUE(shown["elapsedMs"].is_number_integer()) << shown.dump();
  EXPECT_GE(shown["elapsedMs"].get<long long>(), 0);
  EXPECT_EQ(shown["rewritten"], row.rewritten) << shown.dump();
  if (row.rewritten) {
    EXPECT_FALSE(shown.contains("why")) << shown.dump();
    return;
  }
  ASSERT_TRUE(shown.contains("why")) << shown.dump();
  EXPECT_EQ(shown["why"]["code"], row.code) << shown.dump();
  const std::string detail = shown["why"]["detail"].get<std::string>();
  std::vector<std::string> words = row.words;
  if (record) words.insert(words.end(), row.recordWords.begin(), row.recordWords.end());
  for (const std::string& word : words) {
    EXPECT_TRUE(containsIgnoringCase(detail, word)) << "'" << word << "' missing from: " << detail;
  }
}

const std::string kNotMutable = R"({"aps":{"alert":{"body":"Ready"}}})";
const std::string kNoWakeMembers = R"({"aps":{"alert":{"body":"Ready"},"mutable-content":1}})";
const std::string kCrash =
    R"({"aps":{"alert":{"body":"Ready"},"mutable-content":1},"misbehave":"crash"})";

INSTANTIATE_TEST_SUITE_P(
    Replies, PushOutcomeEndToEnd,
    testing::Values(
        OutcomeRow{"Rewritten", Server::loopback, {200, R"({"waiting":3})"}, "", {}, true, ""},
        OutcomeRow{"NotForExtension", Server::loopback, {}, kNotMutable, {}, false,
                   "not-for-extension", {"mutable-content"}},
        OutcomeRow{"NoExchange", Server::loopback, {}, kNoWakeMembers, {}, false, "no-exchange",
                   {"without making a request", "\"rvk\": \"wake\"", "\"o\"", "\"d\"", "\"r\""}},
        OutcomeRow{"Answered500", Server::loopback, {500, R"({"error":"boom"})"}, "", {}, false,
                   "exchange-answered", {R"(the wake server answered 500: {"error":"boom"})"},
                   {}, true},
        OutcomeRow{"AnsweredNoneWaiting", Server::loopback, {200, R"({"waiting":0})"}, "", {},
                   false, "exchange-answered", {R"(answered 200: {"waiting":0})"}, {}, true},
        OutcomeRow{"AnsweredAString", Server::loopback, {200, R"({"waiting":"3"})"}, "", {},
                   false, "exchange-answered", {R"(answered 200: {"waiting":"3"})"}, {}, true},
        OutcomeRow{"RedirectTurnsThePostIntoAGet", Server::loopback,
                   {301, "", false, "/moved/api/v1/wake/seen"}, "", {}, false,
                   "exchange-answered",
                   {"answered 405", "redirects followed", "POST", "/row/api/v1/wake/seen → 301",
                    "then GET", "/moved/api/v1/wake/seen"},
                   {}, true},
        OutcomeRow{"Refused", Server::none, {}, "", {}, false, "exchange-failed",
                   {"POST https://127.0.0.1:1/api/v1/wake/seen got no answer", "refused"}, {},
                   true},
        OutcomeRow{"HostNameMismatch", Server::wrongHost, {200, R"({"waiting":3})"}, "", {},
                   false, "exchange-failed", {"no answer", "name"}, {}, true},
        OutcomeRow{"ExpiredCertificate", Server::expired, {200, R"({"waiting":3})"}, "", {},
                   false, "exchange-failed", {"no answer", "expired"}, {}, true},
        OutcomeRow{"ReplyOverTheCap", Server::loopback,
                   {200, R"({"waiting":3,"pad":")" + std::string(2 << 20, 'x') + "\"}"}, "", {},
                   false, "exchange-failed", {"no answer", "1 MiB"}, {}, true},
        OutcomeRow{"TimeRanOut", Server::loopback, {200, R"({"waiting":3})", true}, "",
                   {"--expire-after", "0.5"}, false, "time-ran-out",
                   {"told its time was up after 0.5 s"}, {"POST", "waiting for"}},
        OutcomeRow{"ExtensionEnded", Server::loopback, {}, kCrash, {}, false, "extension-ended",
                   {"the extension process was killed by signal 11"}, {}, false, true}),
    [](const testing::TestParamInfo<OutcomeRow>& info) { return info.param.name; });

TEST_F(PushOutcomeEndToEnd, AStopSignalSaysSo) {
  WakeServer server(certificates_->loopback(), {{"/held", {200, R"({"waiting":3})", true}}});
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates_->authorityFile()});
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/held"))));
  ASSERT_TRUE(server.waitForRequest("/held", milliseconds(10000)));
  host.signal(SIGTERM);
  std::optional<std::string> line = host.readLine();
  ASSERT_TRUE(line);
  const JSONValue shown = JSONValue::parse(*line);
  EXPECT_EQ(shown["rewritten"], false);
  EXPECT_EQ(shown["why"]["code"], "phone-stopped");
  EXPECT_THAT(shown["why"]["detail"].get<std::string>(), HasSubstr("SIGTERM"));
  EXPECT_EQ(host.waitForExit(), 128 + SIGTERM);
}

}  // namespace

namespace {

TEST_F(PushOutcomeEndToEnd, TheVerboseViewSaysEachPushAndSumsUp) {
  WakeServer server(certificates_->loopback(), {{"/three", {200, R"({"waiting":3})"}}});
  for (const bool verbose : {false, true}) {
    std::vector<std::string> arguments{"--ca-file", certificates_->authorityFile()};
    if (verbose) arguments.push_back("-v");
    HostProcess host(RAVELWICK_HOST_BINARY, arguments);
    ASSERT_TRUE(host.writeLine(kNotMutable));
    ASSERT_TRUE(host.writeLine(wakePush(server.origin("/three"))));
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.lines.size(), 2u);
    if (!verbose) {
      EXPECT_EQ(result.errorText, "");
      continue;
    }
    EXPECT_THAT(result.errorText,
                HasSubstr("line 1: shown as sent: the push reaches no extension"));
    EXPECT_THAT(result.errorText, HasSubstr("line 2: "));
    EXPECT_THAT(result.errorText,
                HasSubstr("2 pushes shown, 1 rewritten; not rewritten: 1 not-for-extension\n"));
  }
}

TEST_F(PushOutcomeEndToEnd, TheVerboseViewSumsUpOnAStopSignal) {
  WakeServer server(certificates_->loopback(), {{"/held", {200, R"({"waiting":3})", true}}});
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates_->authorityFile(), "-v"});
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/held"))));
  ASSERT_TRUE(server.waitForRequest("/held", milliseconds(10000)));
  host.signal(SIGINT);
  EXPECT_EQ(host.waitForExit(), 128 + SIGINT);
  const std::string said = host.errorText();
  EXPECT_THAT(said, HasSubstr("line 1: shown as sent: the phone was stopped (SIGINT)"));
  EXPECT_THAT(said, HasSubstr("1 push shown, 0 rewritten; not rewritten: 1 phone-stopped\n"));
}

}  // namespace
