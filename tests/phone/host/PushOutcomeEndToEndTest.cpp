// What the phone says of each push it shows, end to end: the real binary, a
// real extension process, the test wake server answering the extension's
// request in the ways a server under development does.
#include <signal.h>
#include <stdlib.h>
#include <strings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"
#include "tests/support/DeliveryRecord.h"
#include "tests/support/HostProcess.h"
#include "tests/support/RawTLSServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WakeServer.h"

namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

// Slides a window of the word's length along the text and compares it there without regard to
// case. With "got REFUSED" (11 characters) and "refused" (7), `at` runs from 0 to 4 and matches at
// 4. The bound adds to `at` rather than subtracting from `text.size()`, so a word longer than the
// text gives false instead of wrapping round below zero. An empty word matches at once.
bool containsIgnoringCase(const std::string& text, const std::string& word) {
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (::strncasecmp(text.c_str() + at, word.c_str(), word.size()) == 0) return true;
  }
  return false;
}

// `stalled` takes the connection and never answers the TLS handshake;
// `plainHTTP` answers it in plain HTTP.
enum class Server { loopback, wrongHost, expired, selfSigned, untrusted, stalled, plainHTTP, none };

// One row of the table: what is sent, who answers and what the shown line must say. Rows are
// filled by position, so a new field belongs at the end with a default; put in the middle, it
// would shift the values of the rows below.
struct OutcomeRow {
  const char* name;
  // Picks the certificate through `identity()` and also where the push's origin points: at the
  // wake server, at a raw TLS server for `stalled` and `plainHTTP`, or at a dead port for `none`.
  Server server;
  // Left as `{}` in rows whose push leads to no request, or whose request goes to a dead port.
  WakeServer::Reply reply;
  // The push: a wake push to the server unless `payload` is given.
  std::string payload;
  // Put after `--ca-file` on the command line, as `--expire-after 0.5` is in the TimeRanOut row.
  std::vector<std::string> arguments;
  // When true, the test ends before `code`, `words` and `recordWords` are looked at, which is why
  // such rows give "" as their code.
  bool rewritten;
  const char* code;
  // Words the detail holds (case aside); `recordWords` only once the record
  // reaches the phone (see DeliveryRecord.h), and a row with `needsRecord`
  // runs only then.
  std::vector<std::string> words{};
  // Lets one row run in both modes. TimeRanOut must say "told its time was up after 0.5 s" either
  // way, and "POST" and "waiting for" are added to the list when deliveries carry the record.
  std::vector<std::string> recordWords{};
  bool needsRecord = false;
  // Runs the misbehaving binary in place of the usual one, for a payload such as `kCrash` that
  // asks for a crash.
  bool misbehaving = false;
  // Appended to the push's origin ("/" ends it in a slash).
  std::string originSuffix{};
  // The codes of the shown line's warnings, in order.
  std::vector<std::string> warnings{};
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name as the parameter's
// value; without it a failure would show the struct as raw bytes.
void PrintTo(const OutcomeRow& row, std::ostream* out) { *out << row.name; }

// Serves both TEST_P and TEST_F. The TEST_F tests have no row, so they must not call `GetParam()`,
// which aborts outside a parameterized test.
class PushOutcomeEndToEnd : public testing::TestWithParam<OutcomeRow> {
 protected:
  // The certificates are made once and shared by the tests of a suite. GoogleTest counts the
  // TEST_P rows and the TEST_F tests as two suites, so in a full run this happens twice, with a
  // teardown between.
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    // Cleared so that no dangling pointer is left between the two suites that use this fixture.
    certificates_ = nullptr;
  }
  // Needs `certificates_` set, so it may be called from a test body but not while the rows are
  // being built. The reference points into the certificates and lasts until the suite is torn
  // down.
  static const TestIdentity& identity(Server server) {
    switch (server) {
      case Server::wrongHost:
        return certificates_->wrongHost();
      case Server::expired:
        return certificates_->expired();
      case Server::selfSigned:
        return certificates_->selfSigned();
      case Server::untrusted:
        return certificates_->untrusted();
      // Takes in `stalled`, `plainHTTP` and `none` along with `loopback`: for those three the wake
      // server still starts, but the push's origin points elsewhere.
      default:
        return certificates_->loopback();
    }
  }
  // Builds a well-formed wake push. The device and the receipt are fixed, so two calls give pushes
  // with the same receipt; a test that sends several and wants no repeat must change "r" itself.
  static std::string wakePush(const std::string& origin) {
    // The double braces matter: a list of name and value pairs becomes an object, whereas
    // `{"body", "Ready"}` on its own would become an array of two strings.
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

// Each row goes through a fresh host process: one push is written as a line, the process is run to
// its end, and the single JSON line it prints is compared with the row.
TEST_P(PushOutcomeEndToEnd, SaysWhetherThePushWasRewrittenAndWhy) {
  const OutcomeRow& row = GetParam();
  const bool record = deliveriesCarryTheRecord();
  if (row.needsRecord && !record) GTEST_SKIP() << "deliveries do not carry the record yet";

  // "/row/" takes a report from an origin that ends in a slash; "/any"
  // counts 3 for any method, as the end of a redirect.
  WakeServer::Reply any{200, R"({"waiting":3})"};
  // A 303 makes the client go on with a GET, while a 307 keeps the POST. Both redirect rows that
  // expect a rewritten push end at this reply, so it has to take either method.
  any.anyMethod = true;
  // Started for every row, even when the origin leads elsewhere. It is declared before `host`, as
  // `raw` is, so both servers are destroyed after the host object and are there for as long as it
  // may connect.
  WakeServer server(identity(row.server),
                    {{"/row", row.reply}, {"/row/", row.reply}, {"/any", any}});
  // Stays empty except for the two rows that need control over the bytes below TLS; whether it
  // holds a server also decides the origin further down.
  std::optional<RawTLSServer> raw;
  if (row.server == Server::stalled || row.server == Server::plainHTTP) {
    const bool plain = row.server == Server::plainHTTP;
    // `plain` is captured by value because it goes out of scope at the end of this block, while
    // the handler runs later, when the phone connects.
    raw.emplace(certificates_->loopback(), [plain](RawTLSConnection& connection) {
      if (plain) {
        // Sent without any handshake, so the client reads the letters "HTTP" where a TLS record
        // header should be. That is what gives the "wrong version number" the PlainHTTPOnThePort
        // row looks for.
        connection.writePlain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      // Must outlast the 10 s of silence that the HandshakeStalled row expects in the detail.
      // Returning early would end the handler and could turn the stall into a closed connection,
      // which is another failure.
      connection.sleepFor(milliseconds(30000));
    });
  }
  // Port 1 on loopback: nothing listens there, the connection is refused.
  const std::string origin = (row.server == Server::none ? "https://127.0.0.1:1"
                              : raw ? "https://127.0.0.1:" + std::to_string(raw->port()) + "/row"
                                    : server.origin("/row")) +
                             row.originSuffix;
  // Makes the phone trust the test authority. The self-signed certificate and the one from the
  // other authority are not covered by it, so their rows still fail the handshake.
  std::vector<std::string> arguments{"--ca-file", certificates_->authorityFile()};
  arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
  HostProcess host(row.misbehaving ? RAVELWICK_MISBEHAVING_BINARY : RAVELWICK_HOST_BINARY,
                   arguments);
  // Rows with their own payload ignore `origin`; the malformed ones carry the address of the dead
  // port instead.
  ASSERT_TRUE(host.writeLine(row.payload.empty() ? wakePush(origin) : row.payload));
  // The limit has to leave room for the slowest row, HandshakeStalled, whose exchange sits for 10
  // s without data before it fails.
  HostProcess::Result result = host.finish(milliseconds(30000));
  // Stops the test here, since `lines[0]` is read next and would be out of range if nothing was
  // printed. The host's error text goes with the failure to show why.
  ASSERT_EQ(result.lines.size(), 1u) << result.errorText;

  const JSONValue shown = JSONValue::parse(result.lines[0]);
  // Lines of input are counted from 1, and this push is the first.
  EXPECT_EQ(shown["line"], 1);
  EXPECT_TRUE(shown["via"].is_string());
  // The time differs from run to run, so its type and sign are checked, not its value.
  EXPECT_TRUE(shown["elapsedMs"].is_number_integer()) << shown.dump();
  EXPECT_GE(shown["elapsedMs"].get<long long>(), 0);
  EXPECT_EQ(shown["rewritten"], row.rewritten) << shown.dump();
  std::vector<std::string> warnings;
  // A line without warnings may lack the member altogether; the empty array given as the default
  // makes that compare equal to a row that lists none.
  for (const JSONValue& warning : shown.value("warnings", JSONValue::array())) {
    warnings.push_back(warning["code"].get<std::string>());
    // Checked for whichever warning comes, so a code may not appear without an explanation.
    EXPECT_FALSE(warning["detail"].get<std::string>().empty()) << shown.dump();
  }
  if (record || !row.needsRecord) {
    EXPECT_EQ(warnings, row.warnings) << shown.dump();
  }
  if (row.rewritten) {
    // "why" is the reason a push was left as sent, so a rewritten one must not carry it, and there
    // is nothing more to compare.
    EXPECT_FALSE(shown.contains("why")) << shown.dump();
    return;
  }
  // An ASSERT, because the lines below read members of "why" and could not go on without it.
  ASSERT_TRUE(shown.contains("why")) << shown.dump();
  EXPECT_EQ(shown["why"]["code"], row.code) << shown.dump();
  const std::string detail = shown["why"]["detail"].get<std::string>();
  // Copied because the row is const; the record's words are added to the copy.
  std::vector<std::string> words = row.words;
  if (record) words.insert(words.end(), row.recordWords.begin(), row.recordWords.end());
  for (const std::string& word : words) {
    EXPECT_TRUE(containsIgnoringCase(detail, word)) << "'" << word << "' missing from: " << detail;
  }
}

// Without "mutable-content" the push is not handed to the extension at all, which gives
// "not-for-extension" and not "no-exchange".
const std::string kNotMutable = R"({"aps":{"alert":{"body":"Ready"}}})";
// With "mutable-content" the extension does get this push, but finds none of "rvk", "o", "d" and
// "r" and so makes no request.
const std::string kNoWakeMembers = R"({"aps":{"alert":{"body":"Ready"},"mutable-content":1}})";
// A wake push to no server with `changes` made: a member given a value, or
// taken out when the value is "(none)".
std::string wakePushWith(std::vector<std::pair<std::string, JSONValue>> changes) {
  // The origin is a port where nothing listens. If the extension did send a report for a malformed
  // push, the line would say "exchange-failed" and the row expecting "no-exchange" would fail.
  JSONValue push = {{"aps", {{"alert", {{"body", "Ready"}}}, {"mutable-content", 1}}},
                    {"rvk", "wake"},
                    {"o", "https://127.0.0.1:1"},
                    {"d", "device-1"},
                    {"r", "receipt-1"}};
  // `changes` was passed by value, so the values can be moved out of it here.
  for (auto& [key, value] : changes) {
    // Compares a JSON value with a text, so a number simply differs. `{"rvk", "(none)"}` removes
    // "rvk", `{"o", 7}` puts a number in place of the origin, and `{"d", ""}` leaves an empty
    // text, which is reported as empty and not as missing.
    if (value == "(none)") {
      push.erase(key);
    } else {
      push[key] = std::move(value);
    }
  }
  return push.dump();
}

// A push whose wake members are wrong: the extension makes no request.
OutcomeRow malformed(const char* name, std::vector<std::pair<std::string, JSONValue>> changes,
                     std::string words) {
  // Looks for two texts in the detail: the one shared by all malformed pushes and the one that
  // names the fault. `needsRecord` stays false, so these rows run in either mode.
  return OutcomeRow{name,
                    Server::loopback,
                    {},
                    wakePushWith(std::move(changes)),
                    {},
                    false,
                    "no-exchange",
                    {"as for a push that is not a wake push", std::move(words)}};
}

// A 200 answer whose body is not the count.
OutcomeRow unusable(const char* name, WakeServer::Reply reply, std::vector<std::string> words) {
  // The final `true` is `needsRecord` and the `{}` before it is `recordWords`: the row runs only
  // with the record, so all its texts can stand in `words`.
  return OutcomeRow{name,  Server::loopback, std::move(reply), "", {},
                    false, "reply-unusable", std::move(words), {}, true};
}

// Works on its own copy of the reply and returns it, so it can wrap a braced reply inside a table
// row.
WakeServer::Reply withType(WakeServer::Reply reply, std::string type,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  reply.contentType = std::move(type);
  // Replaces whatever headers the reply had, and clears them when none are given.
  reply.headers = std::move(headers);
  return reply;
}

// A rewritten push and the codes of the warnings it carries.
OutcomeRow warned(const char* name, WakeServer::Reply reply, std::vector<std::string> warnings,
                  std::string originSuffix = {}) {
  // The first seven fields are filled by position and the rest by name below. The code is empty
  // because a rewritten push has no "why".
  OutcomeRow row{name, Server::loopback, std::move(reply), "", {}, true, ""};
  row.needsRecord = true;
  row.originSuffix = std::move(originSuffix);
  // May be empty, as for RedirectKeptThePost: the row then asserts that the push was rewritten
  // without any warning.
  row.warnings = std::move(warnings);
  return row;
}

// A gzip stream of {"waiting":3}, as a server that compresses unasked sends it.
const std::string kGzippedThree(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\x2a\x4f\xcc\x2c\xc9\xcc\x4b\x57\xb2\x32"
    "\xae\x05\x00\x62\x63\x35\x8e\x0d\x00\x00\x00",
    33);

// A request whose TLS handshake fails: the detail names the failure, the
// certificate presented and the next step.
OutcomeRow tlsFailure(const char* name, Server server, std::vector<std::string> words) {
  // The reply is a good one on purpose: if the handshake were wrongly accepted, the push would be
  // rewritten and the row would fail. The texts go into `recordWords`, which are sure to be
  // checked because the row runs only with the record.
  return OutcomeRow{name,
                    server,
                    {200, R"({"waiting":3})"},
                    "",
                    {},
                    false,
                    "exchange-failed",
                    {},
                    std::move(words),
                    true};
}

// Must go with `misbehaving` in its row. It sets "mutable-content" so that the push reaches the
// extension process that is to die.
const std::string kCrash =
    R"({"aps":{"alert":{"body":"Ready"},"mutable-content":1},"misbehave":"crash"})";

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores. Some figures to keep in step with their bodies: in `{"waiting":3,}` the
// comma is byte 12 and the brace byte 13, counted from 0; 9223372036854775808 is 2^63, one more
// than a signed 64-bit integer holds; and `2 << 20` is 2 MiB of padding, twice the 1 MiB that is
// read. A reply whose third value is `true` is held back, so TimeRanOut expires at 0.5 s.
INSTANTIATE_TEST_SUITE_P(
    Replies, PushOutcomeEndToEnd,
    testing::Values(
        OutcomeRow{"Rewritten", Server::loopback, {200, R"({"waiting":3})"}, "", {}, true, ""},
        OutcomeRow{"NotForExtension",
                   Server::loopback,
                   {},
                   kNotMutable,
                   {},
                   false,
                   "not-for-extension",
                   {"mutable-content"}},
        OutcomeRow{"NoExchange",
                   Server::loopback,
                   {},
                   kNoWakeMembers,
                   {},
                   false,
                   "no-exchange",
                   {"without making a request", "\"rvk\": \"wake\"", "\"o\"", "\"d\"", "\"r\""}},
        OutcomeRow{"Answered500",
                   Server::loopback,
                   {500, R"({"error":"boom"})"},
                   "",
                   {},
                   false,
                   "exchange-answered",
                   {R"(the wake server answered 500: {"error":"boom"})"},
                   {},
                   true},
        OutcomeRow{"AnsweredNoneWaiting",
                   Server::loopback,
                   {200, R"({"waiting":0})"},
                   "",
                   {},
                   false,
                   "none-waiting",
                   {"answered 200 with a waiting count of 0, and a count below 1 leaves the push "
                    "as sent"},
                   {},
                   true},
        OutcomeRow{"AnsweredAString",
                   Server::loopback,
                   {200, R"({"waiting":"3"})"},
                   "",
                   {},
                   false,
                   "reply-unusable",
                   {R"(answered 200, but its "waiting" is a string, "3", not a number)",
                    R"(: {"waiting":"3"})"},
                   {},
                   true},
        OutcomeRow{"AnsweredAnother2xx",
                   Server::loopback,
                   {201, R"({"waiting":3})"},
                   "",
                   {},
                   false,
                   "exchange-answered",
                   {R"(answered 201: {"waiting":3}; the count is read only from a 200)"},
                   {},
                   true},
        unusable("NotJSON", withType({200, "hello, this is not json"}, "text/plain"),
                 {"not JSON: at byte 0 it has 'h' where a JSON value must come",
                  "its Content-Type is \"text/plain\", not application/json"}),
        unusable("TrailingComma", {200, R"({"waiting":3,})"},
                 {"at byte 13 it has '}' where a member's name in double quotes"}),
        unusable("AnArray", {200, "[3]"}, {"its body is a JSON array, not an object"}),
        unusable("Null", {200, "null"}, {"its body is the JSON null, not an object"}),
        unusable("OtherMember", {200, R"({"count":3})"},
                 {"no member \"waiting\", only \"count\" (names are case-sensitive)"}),
        unusable("WrongCase", {200, R"({"Waiting":3})"}, {"\"Waiting\" is not \"waiting\""}),
        unusable("AFraction", {200, R"({"waiting":2.5})"}, {"2.5, not a whole number"}),
        unusable("OutOfRange", {200, R"({"waiting":9223372036854775808})"},
                 {"9223372036854775808, outside the signed 64-bit range"}),
        unusable("Gzipped",
                 withType({200, kGzippedThree}, "application/json", {{"Content-Encoding", "gzip"}}),
                 {"its body comes in the \"gzip\" encoding (Content-Encoding), which the request "
                  "did not ask for"}),
        OutcomeRow{"RedirectTurnsThePostIntoAGet",
                   Server::loopback,
                   {301, "", false, "/moved/api/v1/wake/seen"},
                   "",
                   {},
                   false,
                   "exchange-answered",
                   {"answered 405", "redirects followed", "POST", "/row/api/v1/wake/seen → 301",
                    "then GET", "/moved/api/v1/wake/seen"},
                   {},
                   true},
        OutcomeRow{"Refused",
                   Server::none,
                   {},
                   "",
                   {},
                   false,
                   "exchange-failed",
                   {"POST https://127.0.0.1:1/api/v1/wake/seen got no answer", "refused"},
                   {},
                   true},
        tlsFailure("HostNameMismatch", Server::wrongHost,
                   {"failed in the TLS handshake: the server's certificate does not name 127.0.0.1",
                    "subject \"CN=wrong-host\", names DNS:wrong-host.invalid, issuer "
                    "\"CN=Ravelwick Test Authority\", valid from ",
                    "next: serve a certificate whose subject alternative names include 127.0.0.1"}),
        tlsFailure("ExpiredCertificate", Server::expired,
                   {"the server's certificate has expired", "subject \"CN=expired\"",
                    "names IP:127.0.0.1, IP:::1, DNS:localhost",
                    "issuer \"CN=Ravelwick Test Authority\"", "next: renew the certificate"}),
        tlsFailure("SelfSignedCertificate", Server::selfSigned,
                   {"the server's certificate is self-signed, and the phone does not trust it",
                    "subject \"CN=self-signed\", names IP:127.0.0.1", "issuer \"CN=self-signed\"",
                    "next: give --ca-file that certificate"}),
        tlsFailure("UntrustedAuthority", Server::untrusted,
                   {"not signed by a CA the phone trusts", "subject \"CN=untrusted\"",
                    "issuer \"CN=Ravelwick Other Authority\"",
                    "next: give --ca-file the certificate of the CA that signed it"}),
        tlsFailure("HandshakeStalled", Server::stalled,
                   {"the TLS handshake stalled: the server took the connection but never "
                    "answered the handshake (no data for 10 s)"}),
        tlsFailure("PlainHTTPOnThePort", Server::plainHTTP,
                   {"the port answered in plain HTTP, not TLS", "wrong version number",
                    "give \"o\" the port that speaks HTTPS"}),
        OutcomeRow{"ReplyOverTheCap",
                   Server::loopback,
                   {200, R"({"waiting":3,"pad":")" + std::string(2 << 20, 'x') + "\"}"},
                   "",
                   {},
                   false,
                   "reply-unusable",
                   {"answered 200, but its body runs past the 1 MiB the extension reads"},
                   {},
                   true},
        OutcomeRow{"TimeRanOut",
                   Server::loopback,
                   {200, R"({"waiting":3})", true},
                   "",
                   {"--expire-after", "0.5"},
                   false,
                   "time-ran-out",
                   {"told its time was up after 0.5 s"},
                   {"POST", "waiting for"}},
        OutcomeRow{"ExtensionEnded",
                   Server::loopback,
                   {},
                   kCrash,
                   {},
                   false,
                   "extension-ended",
                   {"the extension process was killed by signal 11"},
                   {},
                   false,
                   true},
        malformed("MarkerMissing", {{"rvk", "(none)"}},
                  "\"rvk\": \"wake\", which marks a wake "
                  "push, is missing"),
        malformed("MarkerCase", {{"rvk", "Wake"}}, "\"rvk\" is \"Wake\", not exactly \"wake\""),
        malformed("OriginMissing", {{"o", "(none)"}},
                  "\"o\" (the wake server's https origin) "
                  "is missing"),
        malformed("OriginNotAText", {{"o", 7}}, "\"o\" is a number"),
        malformed("OriginEmpty", {{"o", ""}}, "\"o\" is empty"),
        malformed("OriginPlainHTTP", {{"o", "http://127.0.0.1:1"}},
                  "whose scheme is \"http\": the report goes only over https"),
        malformed("DeviceMissing", {{"d", "(none)"}}, "\"d\" (the device) is missing"),
        malformed("DeviceNotAText", {{"d", 5}}, "\"d\" is a number"),
        malformed("DeviceEmpty", {{"d", ""}}, "\"d\" (the device) is empty"),
        malformed("ReceiptMissing", {{"r", "(none)"}}, "\"r\" (the receipt) is missing"),
        malformed("ReceiptEmpty", {{"r", ""}}, "\"r\" (the receipt) is empty"),
        warned("ContentTypeNotJSON", withType({200, R"({"waiting":3})"}, "text/plain"),
               {"content-type-not-json"}),
        warned("RedirectDroppedTheReport", {303, "", false, "/any/api/v1/wake/seen"},
               {"redirect-dropped-report"}),
        warned("RedirectKeptThePost", {307, "", false, "/any/api/v1/wake/seen"}, {}),
        warned("OriginTrailingSlash", {200, R"({"waiting":3})"}, {"origin-trailing-slash"}, "/"),
        OutcomeRow{"OriginWithAQuery",
                   Server::loopback,
                   {200, R"({"waiting":3})"},
                   "",
                   {},
                   false,
                   "exchange-answered",
                   {"answered 404",
                    "\"o\" holds a query, so \"/api/v1/wake/seen\" lands in the "
                    "query"},
                   {},
                   true,
                   false,
                   "?x=1"},
        OutcomeRow{"OriginWithAFragment",
                   Server::loopback,
                   {200, R"({"waiting":3})"},
                   "",
                   {},
                   false,
                   "exchange-answered",
                   {"answered 404", "\"o\" holds a fragment, and a fragment is never sent"},
                   {},
                   true,
                   false,
                   "#x"}),
    [](const testing::TestParamInfo<OutcomeRow>& info) { return info.param.name; });

// Stops the phone in the middle of an exchange and expects the push to be shown as sent, with the
// signal named, before the process ends.
TEST_F(PushOutcomeEndToEnd, AStopSignalSaysSo) {
  WakeServer server(certificates_->loopback(), {{"/held", {200, R"({"waiting":3})", true}}});
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates_->authorityFile()});
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/held"))));
  // The signal may go out only once the exchange is under way. Sent earlier, it could reach the
  // phone before it had read the push, and there would be no line to check.
  ASSERT_TRUE(server.waitForRequest("/held", milliseconds(10000)));
  host.signal(SIGTERM);
  std::optional<std::string> line = host.readLine();
  // Guards the dereference below when no line came.
  ASSERT_TRUE(line);
  const JSONValue shown = JSONValue::parse(*line);
  EXPECT_EQ(shown["rewritten"], false);
  EXPECT_EQ(shown["why"]["code"], "phone-stopped");
  EXPECT_THAT(shown["why"]["detail"].get<std::string>(), HasSubstr("SIGTERM"));
  // SIGTERM is 15, so this is 143, the status a shell gives for a process ended by that signal.
  EXPECT_EQ(host.waitForExit(), 128 + SIGTERM);
}

}  // namespace

namespace {

TEST_F(PushOutcomeEndToEnd, TheVerboseViewSaysEachPushAndSumsUp) {
  WakeServer server(certificates_->loopback(), {{"/three", {200, R"({"waiting":3})"}}});
  // The same two pushes are sent in both runs, so the difference in error output comes from `-v`
  // alone.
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
      // Without `-v` the error output must stay empty, even though one push was not rewritten.
      EXPECT_EQ(result.errorText, "");
      continue;
    }
    EXPECT_THAT(result.errorText,
                HasSubstr("line 1: shown as sent: the push reaches no extension"));
    EXPECT_THAT(result.errorText, HasSubstr("line 2: "));
    // The counts must add up: 2 shown is 1 rewritten and 1 left as sent, and the latter is listed
    // by its code.
    EXPECT_THAT(result.errorText,
                HasSubstr("2 pushes shown, 1 rewritten; not rewritten: 1 not-for-extension\n"));
  }
}

// The summary must come out on a stop as well as at the end of input, and must count the push that
// was cut short.
TEST_F(PushOutcomeEndToEnd, TheVerboseViewSumsUpOnAStopSignal) {
  WakeServer server(certificates_->loopback(), {{"/held", {200, R"({"waiting":3})", true}}});
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates_->authorityFile(), "-v"});
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/held"))));
  ASSERT_TRUE(server.waitForRequest("/held", milliseconds(10000)));
  host.signal(SIGINT);
  // SIGINT is 2, so the status is 130. The wait comes before the error text is read, because the
  // summary is written as the phone stops.
  EXPECT_EQ(host.waitForExit(), 128 + SIGINT);
  const std::string said = host.errorText();
  EXPECT_THAT(said, HasSubstr("line 1: shown as sent: the phone was stopped (SIGINT)"));
  EXPECT_THAT(said, HasSubstr("1 push shown, 0 rewritten; not rewritten: 1 phone-stopped\n"));
}

}  // namespace

namespace {

// Two wake pushes with one receipt: the one shown second is warned of it and
// names the first; the summary counts the warning, the answers, the
// connections and the times.
TEST_F(PushOutcomeEndToEnd, AReceiptSeenAgainIsWarnedOfAndTheSummaryDiagnoses) {
  if (!deliveriesCarryTheRecord()) GTEST_SKIP() << "deliveries do not carry the record yet";
  WakeServer server(certificates_->loopback(), {{"/three", {200, R"({"waiting":3})"}}});
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates_->authorityFile(), "-v"});
  // `wakePush` gives both pushes the receipt "receipt-1"; that repeat is what the test is about.
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/three"))));
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/three"))));
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0) << result.errorText;
  ASSERT_EQ(result.lines.size(), 2u) << result.errorText;
  // The results are in the order shown, which need not be the order sent, so the expected line
  // number is taken from `first` and not written as 1.
  const JSONValue first = JSONValue::parse(result.lines[0]);
  const JSONValue second = JSONValue::parse(result.lines[1]);
  EXPECT_EQ(first["rewritten"], true);
  EXPECT_EQ(second["rewritten"], true);
  // The member must be absent, not just empty, when there is nothing to warn of.
  EXPECT_FALSE(first.contains("warnings")) << first.dump();
  ASSERT_TRUE(second.contains("warnings")) << second.dump();
  ASSERT_EQ(second["warnings"].size(), 1u) << second.dump();
  EXPECT_EQ(second["warnings"][0]["code"], "receipt-repeated");
  EXPECT_THAT(second["warnings"][0]["detail"].get<std::string>(),
              HasSubstr("the receipt \"receipt-1\" (\"r\") came before, on line " +
                        std::to_string(first["line"].get<int>())));

  const std::string said = result.errorText;
  EXPECT_THAT(said, HasSubstr("warning receipt-repeated: the receipt \"receipt-1\""));
  EXPECT_THAT(said, HasSubstr("RavelwickWake: 2 pushes shown, 2 rewritten\n"));
  EXPECT_THAT(said, HasSubstr("RavelwickWake: warnings: 1 receipt-repeated\n"));
  EXPECT_THAT(said, HasSubstr("RavelwickWake: requests by HTTP status: 200: 2\n"));
  // The times vary, so the label and the count of pushes are matched and the figures between them
  // are not.
  EXPECT_THAT(said, HasSubstr("RavelwickWake: elapsedMs: p50 "));
  EXPECT_THAT(said, HasSubstr(" over 2 pushes\n"));
  EXPECT_THAT(said, HasSubstr(" over 2 answered exchanges\n"));
  // The second push may reuse the first one's connection or open its own: 1 opened and 1 reused,
  // or 2 opened and 0 reused.
  EXPECT_THAT(said,
              testing::ContainsRegex("RavelwickWake: connections: [12] opened, [01] reused\n"));
  EXPECT_THAT(said, testing::ContainsRegex("RavelwickWake: slowest push: line [12], shown "));
}

}  // namespace

namespace {

// One more push than the session runs to one origin at once, to a server that
// takes 1.5 s over each answer, and 2 s per push: the push whose exchange
// waited for room runs out of time and says how long it waited, on its line,
// in -v and as the HAR's blocked time.
TEST_F(PushOutcomeEndToEnd, APushWhoseExchangeWaitedForRoomSaysHowLong) {
  if (!deliveriesCarryTheRecord()) GTEST_SKIP() << "deliveries do not carry the record yet";
  // One more than the 32 exchanges the session runs to one origin at a time, so at least one must
  // wait.
  constexpr int kPushes = 33;
  RawTLSServer server(certificates_->loopback(), [](RawTLSConnection& connection) {
    if (!connection.handshake() || !connection.readRequest()) return;
    // The delay must be shorter than the 2 s a push is given, and two delays in a row must be
    // longer. The first 32 are answered at about 1.5 s; the last one starts then, would be
    // answered at about 3 s, and runs out at 2 s.
    if (!connection.sleepFor(milliseconds(1500))) return;
    // The adjacent literals join into one reply, and `Content-Length` must match the body:
    // `{"waiting":3}` is 13 bytes. The connection closes afterwards because this handler reads a
    // single request.
    connection.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
        "Connection: close\r\n\r\n"
        R"({"waiting":3})");
  });
  // A writable array, since `mkdtemp` puts the real directory name over the X's in place; the path
  // of the HAR file can be built only after that call.
  char pattern[] = "/tmp/room-wait-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string har = std::string(pattern) + "/exchanges.har";
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates_->authorityFile(),
                                           "--expire-after", "2", "-v", "--har", har});
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  for (int push = 0; push < kPushes; ++push) {
    JSONValue payload = JSONValue::parse(wakePush(origin));
    // Gives every push its own receipt, so that no "receipt-repeated" warnings get mixed into this
    // test.
    payload["r"] = "receipt-" + std::to_string(push);
    ASSERT_TRUE(host.writeLine(payload.dump()));
  }
  HostProcess::Result result = host.finish(milliseconds(60000));
  ASSERT_EQ(result.lines.size(), std::size_t(kPushes)) << result.errorText;

  const std::string waited =
      "for room in the extension's HTTP session, which runs 32 exchanges to one origin at a time";
  int said = 0;
  for (const std::string& line : result.lines) {
    const JSONValue shown = JSONValue::parse(line);
    // Pushes that were rewritten have no "why" and are passed over.
    if (!shown.contains("why")) continue;
    const std::string detail = shown["why"]["detail"].get<std::string>();
    // A push can also run out of time while its own request is being answered; one that does not
    // speak of waiting for room is not counted.
    if (detail.find(waited) == std::string::npos) continue;
    ++said;
    EXPECT_EQ(shown["why"]["code"], "time-ran-out") << detail;
    EXPECT_THAT(detail, testing::ContainsRegex("it had waited [0-9.]+ s for room")) << detail;
  }
  // At least one and not exactly one, because on a slow machine more pushes may have to wait or
  // run out of time.
  EXPECT_GE(said, 1) << result.errorText;
  EXPECT_THAT(result.errorText, testing::ContainsRegex("waited [0-9]+ ms for room in the session"));

  // Opened after `finish` has returned, when the phone has no more exchanges to record.
  std::ifstream file(har);
  const JSONValue archive = JSONValue::parse(file);
  // HAR times are in milliseconds, with -1 for a phase that does not apply; starting from 0 keeps
  // those entries from counting. The check below asks for 1000 out of the expected 1500 or so, to
  // allow for uneven starts.
  double longest = 0;
  for (const JSONValue& entry : archive["log"]["entries"]) {
    longest = std::max(longest, entry["timings"]["blocked"].get<double>());
  }
  // The one that waited, waited until an answer came: 1.5 s after the request.
  EXPECT_GE(longest, 1000) << archive.dump();
  std::filesystem::remove_all(pattern);
}

}  // namespace
