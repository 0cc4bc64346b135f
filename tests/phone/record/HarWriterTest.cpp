#include "phone/record/HarWriter.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"
#include "tests/support/DeliveryRecord.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TemporaryFile.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WakeServer.h"

namespace {

using testing::HasSubstr;
using Transaction = URLSessionTaskTransactionMetrics;
using std::chrono::milliseconds;

constexpr char kSeen[] = "https://127.0.0.1:8443/api/v1/wake/seen";

// Runs the npm validator on `path`; its verdict, or a skip when node or the
// validator (installed into the build tree by the test run) is missing.
#define EXPECT_VALID_HAR(path)                                                                   \
  do {                                                                                           \
    if (std::string(RAVELWICK_NODE).empty() ||                                                   \
        ::access(RAVELWICK_HAR_VALIDATOR "/package.json", R_OK) != 0) {                          \
      GTEST_SKIP() << "node or har-validator is not installed";                                  \
    }                                                                                            \
    const std::string command = std::string(RAVELWICK_NODE) +                                    \
                                " " RAVELWICK_SOURCE_DIR                                         \
                                "/tests/support/validate-har.js " RAVELWICK_HAR_VALIDATOR " '" + \
                                (path) + "' 2>&1";                                               \
    std::FILE* pipe = ::popen(command.c_str(), "r");                                             \
    ASSERT_NE(pipe, nullptr);                                                                    \
    std::string said;                                                                            \
    char buffer[4096];                                                                           \
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {             \
      said.append(buffer, got);                                                                  \
    }                                                                                            \
    EXPECT_EQ(::pclose(pipe), 0) << said << "\n" << readFile(path);                              \
  } while (false)

Transaction::TimePoint at(int milliseconds) {
  // 2026-01-02T03:04:05.000Z
  return Transaction::TimePoint(std::chrono::seconds(1767323045)) +
         std::chrono::milliseconds(milliseconds);
}

// A request through a fresh TLS connection, answered with `status`.
Transaction answered(long status, std::string body) {
  Transaction t;
  t.method = "POST";
  t.url = kSeen;
  t.requestHeaders = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  t.requestBody = R"({"d":"device-1","r":"receipt-1"})";
  t.protocol = "HTTP/2";
  t.remoteAddress = "127.0.0.1";
  t.remotePort = 8443;
  t.statusCode = status;
  t.responseHeaders = {{"content-type", "application/json"}};
  t.responseBodyBytes = body.size();
  t.responseBody = std::move(body);
  t.fetchStart = at(0);
  t.domainLookupStart = at(1);
  t.domainLookupEnd = at(2);
  t.connectStart = at(2);
  t.secureConnectionStart = at(3);
  t.secureConnectionEnd = at(7);
  t.connectEnd = at(7);
  t.requestStart = at(7);
  t.requestEnd = at(8);
  t.responseStart = at(20);
  t.responseEnd = at(21);
  return t;
}

URLSessionTaskMetrics task(std::vector<Transaction> transactions) {
  URLSessionTaskMetrics metrics;
  metrics.redirectCount = transactions.size() - 1;
  metrics.transactions = std::move(transactions);
  metrics.completed = true;
  return metrics;
}

// Every kind of request the archive must hold: answered, redirected (the
// second over the reused connection), cut, and never answered.
std::vector<URLSessionTaskMetrics> everyKind() {
  Transaction moved = answered(301, "");
  moved.responseHeaders.push_back({"Location", "https://127.0.0.1:8443/moved?x=1&y"});
  Transaction followed = answered(200, R"({"waiting":2})");
  followed.method = "GET";
  followed.url = "https://127.0.0.1:8443/moved?x=1&y";
  followed.requestBody.reset();
  followed.reusedConnection = true;
  followed.domainLookupStart.reset();
  followed.domainLookupEnd.reset();
  followed.connectStart.reset();
  followed.connectEnd.reset();
  followed.secureConnectionStart.reset();
  followed.secureConnectionEnd.reset();
  Transaction cut = answered(200, std::string(Transaction::kMaximumBodyBytes, 'x'));
  cut.responseBodyTruncated = true;
  cut.responseBodyBytes = 2 << 20;
  cut.requestBody->resize(5);
  cut.requestBodyTruncated = true;
  Transaction refused = answered(0, "");
  refused.protocol.clear();
  refused.remoteAddress.clear();
  refused.responseHeaders.clear();
  refused.error = "could not connect: Connection refused";
  refused.responseStart.reset();
  refused.responseEnd.reset();
  refused.requestStart.reset();
  refused.requestEnd.reset();
  // It waited 6 s for room in the session before it started.
  refused.roomWaitStart = at(-6000);
  refused.roomWaitEnd = at(0);
  // Credentials and cookies every way a record can hold them.
  Transaction secret = answered(307, "");
  secret.url = "https://user:secret@127.0.0.1:8443/api/v1/wake/seen?k=v";
  secret.requestHeaders.push_back({"Authorization", "Basic dXNlcjpzZWNyZXQ="});
  secret.requestHeaders.push_back({"cookie", "session=secret"});
  secret.requestHeaders.push_back({"Proxy-Authorization", "Bearer secret"});
  secret.requestBody = R"({"d":"1","r":"2345"})";
  secret.responseHeaders.push_back({"Set-Cookie", "session=secret; HttpOnly"});
  secret.responseHeaders.push_back({"Location", "https://user:secret@127.0.0.1:8443/x"});
  secret.error = "redirect not followed: its location carries a user name or password";
  return {task({answered(500, R"({"error":"boom"})")}), task({moved, followed}), task({cut}),
          task({refused}), task({secret})};
}

class HarWriterTest : public testing::Test {
 protected:
  // The archive `write` makes of `tasks` for line 3.
  JSONValue archiveOf(const std::vector<URLSessionTaskMetrics>& tasks) {
    std::string error;
    std::unique_ptr<HarWriter> writer = HarWriter::open(file_.path(), error);
    EXPECT_TRUE(writer) << error;
    if (!writer) return {};
    writer->write(PushPayload::Origin{3, {}}, PushOutcome::Code::exchangeAnswered, tasks);
    writer->write(PushPayload::Origin{0, "apns-7"}, PushOutcome::Code::rewritten,
                  {task({answered(200, R"({"waiting":3})")})});
    writer.reset();
    return JSONValue::parse(readFile(file_.path()));
  }

  TemporaryFile file_{"exchanges.har"};
};

TEST_F(HarWriterTest, WritesOneEntryPerRequestWithItsPush) {
  const JSONValue archive = archiveOf(everyKind());
  ASSERT_EQ(archive["log"]["version"], "1.2");
  const JSONValue& entries = archive["log"]["entries"];
  ASSERT_EQ(entries.size(), 7u);

  const JSONValue& boom = entries[0];
  EXPECT_EQ(boom["startedDateTime"], "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(boom["request"]["method"], "POST");
  EXPECT_EQ(boom["request"]["url"], kSeen);
  EXPECT_EQ(boom["request"]["httpVersion"], "HTTP/2");
  EXPECT_EQ(boom["request"]["headers"][0],
            (JSONValue{{"name", "Content-Type"}, {"value", "application/json"}}));
  EXPECT_EQ(boom["request"]["postData"]["mimeType"], "application/json");
  EXPECT_EQ(boom["request"]["postData"]["text"], R"({"d":"device-1","r":"receipt-1"})");
  EXPECT_EQ(boom["request"]["bodySize"], 32);
  EXPECT_EQ(boom["response"]["status"], 500);
  EXPECT_EQ(boom["response"]["content"]["text"], R"({"error":"boom"})");
  EXPECT_EQ(boom["response"]["content"]["mimeType"], "application/json");
  EXPECT_EQ(boom["timings"], (JSONValue{{"blocked", 1.0},
                                        {"dns", 1.0},
                                        {"connect", 5.0},
                                        {"ssl", 4.0},
                                        {"send", 1.0},
                                        {"wait", 12.0},
                                        {"receive", 1.0}}));
  EXPECT_EQ(boom["time"], 21.0);
  EXPECT_EQ(boom["serverIPAddress"], "127.0.0.1");
  EXPECT_EQ(boom["_push"], (JSONValue{{"line", 3}, {"outcome", "exchange-answered"}}));

  // A redirect and the request it led to are entries of their own; the
  // second came over the same connection, so it has no DNS, connect or TLS.
  EXPECT_EQ(entries[1]["response"]["status"], 301);
  EXPECT_EQ(entries[1]["response"]["redirectURL"], "https://127.0.0.1:8443/moved?x=1&y");
  EXPECT_EQ(entries[2]["request"]["method"], "GET");
  EXPECT_FALSE(entries[2]["request"].contains("postData"));
  EXPECT_EQ(entries[2]["request"]["bodySize"], 0);
  EXPECT_EQ(entries[2]["request"]["queryString"],
            (JSONValue::parse(R"([{"name":"x","value":"1"},{"name":"y","value":""}])")));
  for (const char* phase : {"dns", "connect", "ssl"}) {
    EXPECT_EQ(entries[2]["timings"][phase], -1) << phase;
  }

  // A cut reply keeps the size it came with; a cut request's size is not
  // known.
  EXPECT_EQ(entries[3]["response"]["content"]["size"], 2 << 20);
  EXPECT_EQ(entries[3]["request"]["bodySize"], -1);
  EXPECT_EQ(entries[3]["response"]["content"]["text"].get<std::string>().size(),
            Transaction::kMaximumBodyBytes);

  // No answer: status 0 and the reason, as browsers record it.
  const JSONValue& refused = entries[4];
  EXPECT_EQ(refused["response"]["status"], 0);
  EXPECT_EQ(refused["response"]["_error"], "could not connect: Connection refused");
  EXPECT_FALSE(refused.contains("serverIPAddress"));
  // Its wait for room in the session is blocked time, and the entry starts
  // with it.
  EXPECT_EQ(refused["startedDateTime"], "2026-01-02T03:03:59.000Z");
  EXPECT_EQ(refused["timings"]["blocked"], 6001.0);

  // Nothing secret: the fields keep their names, the URLs all but their
  // user information.
  const JSONValue& secret = entries[5];
  EXPECT_EQ(secret.dump().find("secret"), std::string::npos) << secret.dump();
  EXPECT_EQ(secret["request"]["url"], "https://REDACTED@127.0.0.1:8443/api/v1/wake/seen?k=v");
  EXPECT_EQ(secret["request"]["queryString"], (JSONValue::parse(R"([{"name":"k","value":"v"}])")));
  EXPECT_EQ(secret["request"]["headers"][2],
            (JSONValue{{"name", "Authorization"}, {"value", "REDACTED"}}));
  EXPECT_EQ(secret["request"]["headers"][3],
            (JSONValue{{"name", "cookie"}, {"value", "REDACTED"}}));
  EXPECT_EQ(secret["request"]["headers"][4],
            (JSONValue{{"name", "Proxy-Authorization"}, {"value", "REDACTED"}}));
  EXPECT_EQ(secret["request"]["bodySize"], 20);
  EXPECT_EQ(secret["response"]["headers"][1],
            (JSONValue{{"name", "Set-Cookie"}, {"value", "REDACTED"}}));
  EXPECT_EQ(secret["response"]["headers"][2],
            (JSONValue{{"name", "Location"}, {"value", "https://REDACTED@127.0.0.1:8443/x"}}));
  EXPECT_EQ(secret["response"]["redirectURL"], "https://REDACTED@127.0.0.1:8443/x");

  EXPECT_EQ(entries[6]["_push"], (JSONValue{{"apnsId", "apns-7"}, {"outcome", "rewritten"}}));
}

// What the archive says of requests that ended without their answer, and
// of what a request and its answer carry beside their bodies.
TEST_F(HarWriterTest, EachExchangeIsToldWholeUpToItsEnd) {
  using namespace std::chrono_literals;
  // Sent at 8 ms, no answer when the timeout ended it at 10,008 ms.
  Transaction silent = answered(0, "");
  silent.responseHeaders.clear();
  silent.responseStart.reset();
  silent.responseEnd.reset();
  silent.endedAt = at(10008);
  silent.error = "no data for 10 s";
  // Cancelled while the answer's body came in.
  Transaction cancelled = answered(200, "{");
  cancelled.responseEnd.reset();
  cancelled.endedAt = at(521);
  cancelled.error = "cancelled while waiting for the rest of the answer";
  // Still waiting for the answer when its push was shown: timed up to the
  // write, which comes after the moments below.
  Transaction running = answered(0, "");
  running.responseHeaders.clear();
  running.responseStart.reset();
  running.responseEnd.reset();
  const Transaction::TimePoint now = std::chrono::system_clock::now();
  running.fetchStart = now - 500ms;
  running.domainLookupStart = running.domainLookupEnd = running.connectStart = now - 500ms;
  running.secureConnectionStart = now - 499ms;
  running.secureConnectionEnd = running.connectEnd = running.requestStart = now - 498ms;
  running.requestEnd = now - 497ms;
  running.waitingFor = "the answer";
  // Connected at 7 ms; the certificate was refused at 40 ms, before the
  // request was sent: the record holds the request it would have sent.
  Transaction untrusted = answered(0, "");
  untrusted.protocol.clear();
  untrusted.responseHeaders.clear();
  untrusted.secureConnectionStart.reset();
  untrusted.secureConnectionEnd.reset();
  untrusted.requestStart.reset();
  untrusted.requestEnd.reset();
  untrusted.responseStart.reset();
  untrusted.responseEnd.reset();
  untrusted.endedAt = at(40);
  untrusted.error = "certificate verify failed: self-signed certificate";
  // The name was found at 2 ms; the connection was refused at 30 ms.
  Transaction refused = untrusted;
  refused.connectStart.reset();
  refused.connectEnd.reset();
  refused.endedAt = at(30);
  refused.error = "could not connect: Connection refused";
  // HTTP/1.1 says why in its status line; two connections, two names.
  Transaction unavailable = answered(503, "");
  unavailable.protocol = "HTTP/1.1";
  unavailable.statusText = "Service Unavailable";
  unavailable.connectionId = "40001-1";
  unavailable.endedAt = at(21);
  Transaction again = unavailable;
  again.connectionId = "40002-2";
  // Refused at its head: 2 MiB declared, none of it read.
  Transaction declared = answered(200, "");
  declared.protocol = "HTTP/1.1";
  declared.statusText = "OK";
  declared.responseHeaders.push_back({"Content-Length", "2097152"});
  declared.responseEnd.reset();
  declared.endedAt = at(21);
  declared.error = "reply longer than 1 MiB";

  struct Row {
    const char* name;
    Transaction transaction;
    double time;  // -1: more than `atLeast`
    JSONValue timings;
    std::string error;
    std::string statusText = "";
    std::string connection = "";
  };
  const JSONValue sentThenSilent = {{"blocked", 1.0}, {"dns", 1.0},  {"connect", 5.0},
                                    {"ssl", 4.0},     {"send", 1.0}, {"wait", 10000.0},
                                    {"receive", 0.0}};
  const std::vector<Row> rows = {
      {"no answer within the timeout", silent, 10008.0, sentThenSilent, "no data for 10 s"},
      {"cancelled mid-answer", cancelled, 521.0,
       JSONValue{{"blocked", 1.0},
                 {"dns", 1.0},
                 {"connect", 5.0},
                 {"ssl", 4.0},
                 {"send", 1.0},
                 {"wait", 12.0},
                 {"receive", 501.0}},
       "cancelled while waiting for the rest of the answer"},
      {"still running when shown", running, -1, JSONValue(),
       "no answer came: the request was still waiting for the answer when its push was shown"},
      {"refused certificate", untrusted, 40.0,
       JSONValue{{"blocked", 1.0},
                 {"dns", 1.0},
                 {"connect", 38.0},
                 {"ssl", 33.0},
                 {"send", 0.0},
                 {"wait", 0.0},
                 {"receive", 0.0}},
       "certificate verify failed: self-signed certificate"},
      {"refused connection", refused, 30.0,
       JSONValue{{"blocked", 1.0},
                 {"dns", 1.0},
                 {"connect", 28.0},
                 {"ssl", -1},
                 {"send", 0.0},
                 {"wait", 0.0},
                 {"receive", 0.0}},
       "could not connect: Connection refused"},
      {"503 over HTTP/1.1", unavailable, 21.0, JSONValue(), "", "Service Unavailable", "40001-1"},
      {"a second connection", again, 21.0, JSONValue(), "", "Service Unavailable", "40002-2"},
      {"declared over the cap", declared, 21.0, JSONValue(), "reply longer than 1 MiB", "OK"},
  };
  std::vector<URLSessionTaskMetrics> tasks;
  for (const Row& row : rows) tasks.push_back(task({row.transaction}));
  const JSONValue entries = archiveOf(tasks)["log"]["entries"];
  ASSERT_EQ(entries.size(), rows.size() + 1);
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const JSONValue& entry = entries[index];
    SCOPED_TRACE(row.name);
    if (row.time >= 0) {
      EXPECT_NEAR(entry["time"].get<double>(), row.time, 1e-6);
    } else {
      EXPECT_GE(entry["time"].get<double>(), 500.0);
      EXPECT_GE(entry["timings"]["wait"].get<double>(), 497.0);
    }
    if (!row.timings.is_null()) {
      EXPECT_EQ(entry["timings"], row.timings);
    }
    EXPECT_EQ(entry["response"].value("_error", ""), row.error);
    EXPECT_EQ(entry["response"]["statusText"], row.statusText);
    EXPECT_EQ(entry.value("connection", ""), row.connection);
    // Whatever happened, the request is there to replay.
    EXPECT_EQ(entry["request"]["postData"]["text"], R"({"d":"device-1","r":"receipt-1"})");
    EXPECT_EQ(entry["request"]["headers"][0],
              (JSONValue{{"name", "Content-Type"}, {"value", "application/json"}}));
  }
  // What came of a reply declared over the cap, and how much was declared.
  const JSONValue& content = entries[rows.size() - 1]["response"]["content"];
  EXPECT_EQ(content["size"], 0);
  EXPECT_EQ(content["comment"], "0 of the 2097152 bytes its Content-Length declared came in");
  EXPECT_EQ(entries[rows.size() - 1]["response"]["bodySize"], 0);
  // Without a declared length there is nothing to compare with.
  EXPECT_FALSE(entries[0]["response"]["content"].contains("comment"));
  EXPECT_VALID_HAR(file_.path());
}

TEST_F(HarWriterTest, EveryKindOfRequestPassesTheValidator) {
  archiveOf(everyKind());
  EXPECT_VALID_HAR(file_.path());
}

TEST_F(HarWriterTest, AnArchiveWithoutExchangesIsValid) {
  const JSONValue archive = archiveOf({});
  EXPECT_EQ(archive["log"]["entries"].size(), 1u);
  EXPECT_VALID_HAR(file_.path());
}

// The entries of the archive at `path`, read as it is now.
JSONValue entriesNow(const std::string& path) {
  return JSONValue::parse(readFile(path))["log"]["entries"];
}

TEST_F(HarWriterTest, IsWholeAfterEveryWriteAndPrivate) {
  ::umask(022);
  std::string error;
  std::unique_ptr<HarWriter> writer = HarWriter::open(file_.path(), error);
  ASSERT_TRUE(writer) << error;
  EXPECT_EQ(entriesNow(file_.path()).size(), 0u);
  writer->write(PushPayload::Origin{1, {}}, PushOutcome::Code::rewritten,
                {task({answered(200, "{}")})});
  EXPECT_EQ(entriesNow(file_.path()).size(), 1u);
  const std::vector<URLSessionTaskMetrics> tasks = everyKind();
  std::size_t transactions = 0;
  for (const URLSessionTaskMetrics& each : tasks) transactions += each.transactions.size();
  writer->write(PushPayload::Origin{2, {}}, PushOutcome::Code::rewritten, tasks);
  EXPECT_EQ(entriesNow(file_.path()).size(), 1u + transactions);
  EXPECT_VALID_HAR(file_.path());
  struct stat status {};
  ASSERT_EQ(::stat(file_.path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(HarWriter, SaysWhyAFileCannotBeOpened) {
  std::string error;
  EXPECT_FALSE(HarWriter::open("/nonexistent/directory/x.har", error));
  EXPECT_THAT(error, HasSubstr("No such file or directory"));
}

// ---- the phone's archive on its ways out --------------------------------

class HarFromThePhone : public testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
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
  TemporaryFile file_{"exchanges.har"};
};
TestCertificates* HarFromThePhone::certificates_ = nullptr;

TEST_F(HarFromThePhone, IsValidAfterTheEndOfInput) {
  WakeServer server(certificates_->loopback(), {{"/answered", {500, R"({"error":"boom"})"}}});
  HostProcess host(RAVELWICK_HOST_BINARY,
                   {"--ca-file", certificates_->authorityFile(), "--har", file_.path()});
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/answered"))));
  ASSERT_TRUE(host.writeLine(R"({"aps":{"alert":"not for the extension"}})"));
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0) << result.errorText;
  EXPECT_EQ(result.lines.size(), 2u);
  EXPECT_VALID_HAR(file_.path());
  if (!deliveriesCarryTheRecord()) return;
  // The one entry is the request the server saw, answered as it answered.
  const std::vector<WakeServer::SeenRequest> seen = server.requestsFor("/answered");
  ASSERT_EQ(seen.size(), 1u);
  const JSONValue entries = JSONValue::parse(readFile(file_.path()))["log"]["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["request"]["method"], seen[0].method);
  EXPECT_EQ(entries[0]["request"]["url"], server.origin("/answered") + "/api/v1/wake/seen");
  EXPECT_EQ(entries[0]["request"]["postData"]["text"], seen[0].body);
  EXPECT_EQ(entries[0]["request"]["postData"]["mimeType"], seen[0].contentType);
  EXPECT_EQ(entries[0]["response"]["status"], 500);
  EXPECT_EQ(entries[0]["response"]["content"]["text"], R"({"error":"boom"})");
  EXPECT_EQ(entries[0]["serverIPAddress"], "127.0.0.1");
  EXPECT_EQ(entries[0]["_push"], (JSONValue{{"line", 1}, {"outcome", "exchange-answered"}}));
}

// What the archive tells of exchanges that went wrong, against what the
// servers saw: the reason phrase of an HTTP/1.1 status line, the report a
// refused certificate kept from going out (the same the trusted server got
// for the same push), and a request cut off at the push's expiry timed up
// to the cut.
TEST_F(HarFromThePhone, TellsEachExchangeAsItWent) {
  if (!deliveriesCarryTheRecord()) GTEST_SKIP() << "deliveries do not carry the record yet";
  WakeServer server(certificates_->loopback(), {{"/unavailable", {503, R"({"error":"later"})"}},
                                                {"/held", {200, R"({"waiting":3})", true}}});
  WakeServer untrusted(certificates_->selfSigned(), {{"/seen", {200, R"({"waiting":3})"}}});
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates_->authorityFile(), "--har",
                                           file_.path(), "--expire-after", "1"});
  for (const std::string& origin :
       {server.origin("/unavailable"), untrusted.origin("/seen"), server.origin("/held")}) {
    ASSERT_TRUE(host.writeLine(wakePush(origin)));
    ASSERT_TRUE(host.readLine()) << host.errorText();
  }
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0) << result.errorText;
  EXPECT_VALID_HAR(file_.path());
  const JSONValue entries = entriesNow(file_.path());
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  const std::vector<WakeServer::SeenRequest> seen = server.requestsFor("/unavailable");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(untrusted.requestsFor("/seen").size(), 0u);

  const JSONValue& unavailable = entries[0];
  EXPECT_EQ(unavailable["response"]["status"], 503);
  EXPECT_EQ(unavailable["response"]["statusText"], "Service Unavailable");
  EXPECT_EQ(unavailable["response"]["httpVersion"], "HTTP/1.1");
  EXPECT_FALSE(unavailable.value("connection", "").empty());

  // Never sent, yet a replay carries the report, as the trusted server got
  // it, with its fields.
  const JSONValue& refused = entries[1];
  EXPECT_THAT(refused["response"]["_error"].get<std::string>(),
              HasSubstr("certificate verify failed"));
  EXPECT_EQ(refused["request"]["postData"]["text"], seen[0].body);
  EXPECT_EQ(refused["request"]["postData"]["mimeType"], seen[0].contentType);
  std::set<std::string> names;
  for (const JSONValue& header : refused["request"]["headers"]) names.insert(header["name"]);
  for (const char* name : {"Host", "Content-Type", "Content-Length", "User-Agent"}) {
    EXPECT_EQ(names.count(name), 1u) << name << " in " << refused["request"].dump();
  }

  // Held past the push's second: timed to the cut, not to the request. The
  // second is counted from the push's reading, a little before the request
  // starts, so the entry's time is most of it, never a few milliseconds.
  const JSONValue& held = entries[2];
  EXPECT_EQ(held["response"]["status"], 0);
  EXPECT_GE(held["time"].get<double>(), 900.0) << held.dump();
  EXPECT_GE(held["timings"]["wait"].get<double>(), 900.0) << held.dump();
  EXPECT_FALSE(held["response"]["_error"].get<std::string>().empty());
}

// A wake server (or anyone on its path) that redirects to a URL with a user
// and password learns nothing, and neither the archive nor standard error
// holds them.
TEST_F(HarFromThePhone, ARedirectsCredentialsAreNeitherFollowedNorWritten) {
  WakeServer server(
      certificates_->loopback(),
      {{"/moved", {307, "", false, "https://user:secret@127.0.0.1:{port}/other/api/v1/wake/seen"}},
       {"/other", {200, R"({"waiting":3})"}}});
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates_->authorityFile(), "--har",
                                           file_.path(), "--verbose"});
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/moved"))));
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0) << result.errorText;
  ASSERT_EQ(result.lines.size(), 1u) << result.errorText;
  EXPECT_THAT(result.lines[0], HasSubstr(R"("rewritten":false)"));
  EXPECT_EQ(server.requestsFor("/moved").size(), 1u);
  EXPECT_EQ(server.requestsFor("/other").size(), 0u) << "the redirect was followed";
  for (const char* prefix : {"/moved", "/other"}) {
    for (const WakeServer::SeenRequest& seen : server.requestsFor(prefix)) {
      EXPECT_EQ(seen.authorization, "") << prefix;
    }
  }
  const std::string archive = readFile(file_.path());
  for (const std::string& said : {archive, result.errorText, result.lines[0]}) {
    EXPECT_EQ(said.find("secret"), std::string::npos) << said;
    EXPECT_EQ(said.find("user:"), std::string::npos) << said;
    EXPECT_EQ(said.find("Basic "), std::string::npos) << said;
  }
  if (!deliveriesCarryTheRecord()) return;
  EXPECT_THAT(result.lines[0], HasSubstr("redirect not followed"));
  EXPECT_THAT(archive, HasSubstr("https://REDACTED@127.0.0.1:"));
  EXPECT_VALID_HAR(file_.path());
}

TEST_F(HarFromThePhone, IsValidAfterAStopSignalMidExchange) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    WakeServer server(certificates_->loopback(), {{"/held", {200, R"({"waiting":3})", true}}});
    HostProcess host(RAVELWICK_HOST_BINARY,
                     {"--ca-file", certificates_->authorityFile(), "--har", file_.path()});
    ASSERT_TRUE(host.writeLine(wakePush(server.origin("/held"))));
    ASSERT_TRUE(server.waitForRequest("/held", milliseconds(10000)));
    host.signal(signal);
    std::optional<std::string> line = host.readLine();
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, HasSubstr(R"("code":"phone-stopped")"));
    EXPECT_EQ(host.waitForExit(), 128 + signal) << host.errorText();
    EXPECT_VALID_HAR(file_.path());
  }
}

TEST_F(HarFromThePhone, IsValidAfterStandardOutputFails) {
  WakeServer server(certificates_->loopback(), {{"/answered", {200, R"({"waiting":0})"}}});
  HostProcess host(RAVELWICK_HOST_BINARY,
                   {"--ca-file", certificates_->authorityFile(), "--har", file_.path()}, {"LANG=C"},
                   HostProcess::Output::full);
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/answered"))));
  host.closeInput();
  EXPECT_EQ(host.waitForExit(), 1) << host.errorText();
  EXPECT_VALID_HAR(file_.path());
}

// While the phone runs, and after it was killed without a chance to close
// anything, the archive holds every push shown so far.
TEST_F(HarFromThePhone, HoldsEveryShownPushWhileRunningAndAfterSIGKILL) {
  WakeServer server(certificates_->loopback(), {{"/answered", {500, R"({"error":"boom"})"}}});
  HostProcess host(RAVELWICK_HOST_BINARY,
                   {"--ca-file", certificates_->authorityFile(), "--har", file_.path()});
  // Each push's entries are its exchange's transactions: one, or two when
  // libcurl retried a request on a fresh connection after a reused one
  // closed under it; so the archive is checked push by push.
  const auto pushesRecorded = [this] {
    std::set<int> lines;
    for (const JSONValue& entry : entriesNow(file_.path())) {
      lines.insert(entry["_push"]["line"].get<int>());
    }
    return lines;
  };
  std::size_t entriesBeforeKill = 0;
  for (int push = 1; push <= 2; ++push) {
    ASSERT_TRUE(host.writeLine(wakePush(server.origin("/answered"))));
    ASSERT_TRUE(host.readLine()) << host.errorText();
    EXPECT_VALID_HAR(file_.path());
    if (deliveriesCarryTheRecord()) {
      std::set<int> expected;
      for (int line = 1; line <= push; ++line) expected.insert(line);
      EXPECT_EQ(pushesRecorded(), expected);
    }
    entriesBeforeKill = entriesNow(file_.path()).size();
  }
  host.signal(SIGKILL);
  EXPECT_EQ(host.waitForExit(), 128 + SIGKILL);
  EXPECT_VALID_HAR(file_.path());
  EXPECT_EQ(entriesNow(file_.path()).size(), entriesBeforeKill);
  if (deliveriesCarryTheRecord()) {
    EXPECT_EQ(pushesRecorded(), (std::set<int>{1, 2}));
  }
}

TEST_F(HarFromThePhone, AFileThatTakesNoWritesIsRefusedAtStart) {
  HostProcess host(RAVELWICK_HOST_BINARY, {"--har", "/dev/full"});
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_THAT(result.errorText, HasSubstr("--har '/dev/full': No space left on device"));
}

// A file size limit stands for a disk that fills up mid-run: the write that
// fails is said at once, the recording stops with the archive whole, every
// push is still shown, and the exit status says the record is incomplete.
TEST_F(HarFromThePhone, AWriteThatFailsLaterIsSaidAndFailsTheRun) {
  if (!deliveriesCarryTheRecord()) GTEST_SKIP() << "deliveries do not carry the record yet";
  WakeServer server(certificates_->loopback(), {{"/answered", {500, std::string(3000, 'x')}}});
  // ulimit -f counts blocks of 512 bytes: the opening fits, the first entry
  // (its reply's 3,000 bytes) does not.
  HostProcess host("/bin/sh", {"-c", "ulimit -f 2 && exec \"$0\" \"$@\"", RAVELWICK_HOST_BINARY,
                               "--ca-file", certificates_->authorityFile(), "--har", file_.path()});
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/answered"))));
  ASSERT_TRUE(host.readLine()) << host.errorText();
  ASSERT_TRUE(host.writeLine(R"({"aps":{"alert":"after the failure"}})"));
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(result.exitStatus, 1) << result.errorText;
  EXPECT_THAT(result.errorText, HasSubstr("cannot write " + file_.path() +
                                          ": File too large; no more exchanges are recorded"));
  EXPECT_EQ(entriesNow(file_.path()).size(), 0u);
  EXPECT_VALID_HAR(file_.path());
}

}  // namespace
