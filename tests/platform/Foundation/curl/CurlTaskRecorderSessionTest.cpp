// What a running session records into the activity of each task: every
// exchange, within its caps, on the session's thread, and what it waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "platform/Foundation/URLSession.h"

#include <future>

#include "phone/PushService/ProviderEndpoint.h"
#include "platform/Foundation/Activity.h"
#include "platform/Foundation/curl/CurlTaskRecorder.h"
#include "tests/phone/PushService/TestProviderKey.h"
#include "tests/support/HTTPSServer.h"
#include "tests/support/RawTLSServer.h"
#include "tests/support/SessionTestServers.h"
#include "tests/support/URLSessionTestFixture.h"

namespace {

using namespace std::chrono_literals;

using Transaction = URLSessionTaskTransactionMetrics;

// What a completion saw: its reply, the records its task's activity held as
// it ran, and the activity current on its thread.
struct RecordedReply {
  // Built inside the completion, so the thread id in it is that of the thread the completion ran
  // on.
  Reply reply;
  // A snapshot taken while the completion runs, not after it. A test can therefore tell that the
  // record was already final by then.
  std::vector<URLSessionTaskMetrics> tasks;
  // Null when no activity was current, which is what a task made outside any scope should show.
  std::shared_ptr<Activity> current;
};

// Runs `request` as a task made while `activity` is current.
RecordedReply performRecorded(URLSession& session, URLRequest request,
                              const std::shared_ptr<Activity>& activity) {
  // A promise cannot be copied, so the completion captures a shared pointer to it. The promise
  // then lives as long as the longer of this call and the completion.
  auto promise = std::make_shared<std::promise<RecordedReply>>();
  std::future<RecordedReply> future = promise->get_future();
  std::shared_ptr<URLSessionDataTask> task;
  {
    // The scope covers the making of the task and ends before resume(). A record found in the
    // activity afterwards shows that the task took its activity when it was made, not when it was
    // started.
    Activity::Scope scope(activity);
    task = session.dataTaskWithRequest(
        std::move(request), [promise, activity](std::optional<std::string> data,
                                                std::shared_ptr<const URLResponse> response,
                                                std::optional<URLError> error) {
          // The snapshot and the current activity are read before set_value() wakes the waiting
          // test. Reading them after the wait would hide a record that was finished too late, and
          // would ask for the current activity on the wrong thread.
          promise->set_value(RecordedReply{
              Reply{std::move(data), std::move(response), error, std::this_thread::get_id()},
              activity->snapshot(), Activity::current()});
        });
  }
  task->resume();
  // A missing completion is a failure, but get() would then block for good. The task is cancelled
  // to force a completion, whose reply is returned beside the failure already noted. If even that
  // does not come within 5 s, the program aborts instead of hanging.
  if (future.wait_for(kCompletionWait) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    task->cancel();
    if (future.wait_for(5s) != std::future_status::ready) std::abort();
  }
  return future.get();
}

// Looks a field up by name, ignoring case as HTTP does, and returns the first match or null. The
// pointer leads into `headers`, so it is good only while that list lives unchanged.
const std::string* field(const Transaction::Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringASCIICase(key, name)) return &value;
  }
  return nullptr;
}

// Adds up names and values alone, without the colon, space or line end of the wire form: {"Host",
// "a"} counts 5. The cap test holds this sum against kMaximumHeaderBytes.
std::size_t headerBytes(const Transaction::Headers& headers) {
  std::size_t total = 0;
  for (const auto& [name, value] : headers) total += name.size() + value.size();
  return total;
}

// A loopback port nobody listens on.
int refusingPort() {
  // The socket is bound but never put to listen, and closed before the port is returned. A
  // connection to that port is then refused at once instead of waiting for an answer.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port stays 0 and bind() lets the system pick a free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Writes the port the system picked back into `address`; until here it still held 0.
  EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  return ntohs(address.sin_port);
}

// Runs one POST per table row, each into a new activity, and compares the recorded transactions
// with the row. The servers are shared by all rows, while the session is replaced unless a row
// asks to keep it, because connection reuse depends on the session.
TEST_F(URLSessionTest, RecordsEachExchangeIntoTheActivityOfItsTask) {
  HTTPSServer server(certificates().loopback());
  // The reply spells out the method and body that arrived, so a redirect's effect can be read from
  // it: "GET|" after the 302, "POST|payload" after the 307. X-Seen marks the replies made here and
  // is looked for in each 200.
  auto echo = [](const httplib::Request& request, httplib::Response& response) {
    response.set_header("X-Seen", "1");
    response.set_content(request.method + "|" + request.body, "text/plain");
  };
  httplib::SSLServer& routes = server.routes();
  routes.Post("/seen", echo).Get("/echo", echo);
  routes.Post("/boom", [](const httplib::Request&, httplib::Response& response) {
    response.status = 500;
    response.set_content(R"({"error":"boom"})", "application/json");
  });
  routes.Post("/moved", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/echo", 302);
  });
  routes.Post("/kept", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/seen", 307);
  });
  // Three servers whose certificates fail verification for different reasons. The handshake fails,
  // so no request goes out, but the presented certificate must still be described in the record.
  HTTPSServer untrusted(certificates().selfSigned());
  HTTPSServer otherHost(certificates().wrongHost());
  HTTPSServer expired(certificates().expired());
  SilentServer silent(certificates().loopback());
  SilentServer stalled(certificates().loopback(), /*handshake=*/false);
  const std::string refused = "https://127.0.0.1:" + std::to_string(refusingPort()) + "/seen";

  // What one transaction of a task must look like. The defaults describe a request that was sent
  // over a new connection and failed with no words to look for, so a row names only what differs.
  struct Expected {
    std::string method;
    // Compared as a suffix, since the port in front of it changes from run to run.
    std::string urlEnd;
    long status = 0;         // 0: no answer came
    std::string body = {};   // the start of the reply's body
    std::string error = {};  // words the error must hold; empty: answered
    bool sent = true;        // the request went out
    // The request went over the connection of the transaction before it, so it has no connect or
    // handshake times of its own.
    bool reused = false;
    // Words the description of the presented certificate holds; empty: none.
    std::string certificate = {};
  };
  struct Case {
    const char* name;
    std::string url;
    // One entry per request in the order sent: a followed redirect has two, and the task's
    // redirect count is the size less one.
    std::vector<Expected> transactions;
    // Becomes the request's timeout interval. The two rows that run into it use 300 ms, which the
    // recorded error words as "0.3 s".
    std::chrono::milliseconds timeout = 5s;
    bool sameSession = false;  // as the case before, else a fresh one
  };
  // The order matters: "again, on the same connection" must come right after "answered 200", whose
  // session and open connection it takes over.
  const std::vector<Case> cases = {
      {"answered 200", server.url("/seen"), {{"POST", "/seen", 200, "POST|payload"}}},
      {"again, on the same connection",
       server.url("/seen"),
       {{"POST", "/seen", 200, "POST|payload", "", true, true}},
       5s,
       true},
      {"answered 500", server.url("/boom"), {{"POST", "/boom", 500, R"({"error":"boom"})"}}},
      // A 302 turns the POST into a GET, as the platform's client does.
      {"redirected",
       server.url("/moved"),
       {{"POST", "/moved", 302, ""}, {"GET", "/echo", 200, "GET|", "", true, true}}},
      // A 307 sends the POST and its body again.
      {"redirected keeping the method",
       server.url("/kept"),
       {{"POST", "/kept", 307, ""}, {"POST", "/seen", 200, "POST|payload", "", true, true}}},
      {"refused",
       refused,
       {{"POST", "/seen", 0, "", "could not connect: Connection refused", false}}},
      {"untrusted certificate",
       untrusted.url("/seen"),
       {{"POST", "/seen", 0, "", "certificate verify failed", false, false,
         "subject \"CN=self-signed\", names IP:127.0.0.1, IP:::1, DNS:localhost, issuer "
         "\"CN=self-signed\", valid from "}}},
      {"expired certificate",
       expired.url("/seen"),
       {{"POST", "/seen", 0, "", "certificate verify failed: certificate has expired", false, false,
         "subject \"CN=expired\""}}},
      {"host name mismatch",
       otherHost.url("/seen"),
       {{"POST", "/seen", 0, "", "host name mismatch", false, false,
         "names DNS:wrong-host.invalid, issuer \"CN=Ravelwick Test Authority\""}}},
      {"no data", silent.url(), {{"POST", "/silent", 0, "", "no data for 0.3 s"}}, 300ms},
      {"handshake stalled",
       stalled.url(),
       {{"POST", "/silent", 0, "", "the TLS handshake stalled: no data for 0.3 s", false}},
       300ms},
  };
  // Declared outside the loop so that a row with sameSession can go on with the session of the row
  // before.
  std::unique_ptr<URLSession> session;
  // Connection names seen so far across all rows. A new connection must add a name, so names have
  // to differ between sessions too, not just within one.
  std::set<std::string> connections;
  std::string previousConnection;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    if (!testCase.sameSession) session = makeSession();
    URLRequest request = requestFor(testCase.url);
    request.httpMethod = "POST";
    request.httpBody = "payload";
    request.timeoutInterval = testCase.timeout;
    // New for each row, even when the session is kept; otherwise the snapshot would also hold the
    // task of the row before and the size check below would fail.
    auto activity = Activity::make();
    const RecordedReply recorded = performRecorded(*session, std::move(request), activity);

    // Final before the completion ran.
    ASSERT_EQ(recorded.tasks.size(), 1u);
    const URLSessionTaskMetrics& task = recorded.tasks[0];
    EXPECT_TRUE(task.completed);
    EXPECT_EQ(task.redirectCount, testCase.transactions.size() - 1);
    ASSERT_EQ(task.transactions.size(), testCase.transactions.size());
    for (std::size_t index = 0; index < task.transactions.size(); ++index) {
      SCOPED_TRACE(index);
      const Transaction& seen = task.transactions[index];
      const Expected& expected = testCase.transactions[index];
      EXPECT_EQ(seen.method, expected.method);
      EXPECT_TRUE(seen.url.ends_with(expected.urlEnd)) << seen.url;
      EXPECT_EQ(seen.statusCode, expected.status);
      // Compares only as much as the row gives. An empty expected body matches whatever came, as
      // for the redirect answers, whose bodies are not under test.
      EXPECT_EQ(seen.responseBody.substr(0, expected.body.size()), expected.body);
      EXPECT_TRUE(seen.waitingFor.empty()) << seen.waitingFor;
      const bool last = index + 1 == task.transactions.size();
      // Only the last transaction can carry the task's failure. Those before it ended in a
      // redirect answer and must have no error.
      if (expected.error.empty() || !last) {
        EXPECT_EQ(seen.error, "");
      } else {
        EXPECT_NE(seen.error.find(expected.error), std::string::npos) << seen.error;
      }
      EXPECT_EQ(seen.requestStart.has_value(), expected.sent);
      EXPECT_EQ(seen.responseStart.has_value(), expected.status != 0);
      if (expected.certificate.empty()) {
        EXPECT_EQ(seen.peerCertificate, "");
      } else {
        EXPECT_NE(seen.peerCertificate.find(expected.certificate), std::string::npos)
            << seen.peerCertificate;
      }
      // Only a task's first request waits in the session, until it starts.
      EXPECT_EQ(seen.roomWaitStart.has_value(), index == 0);
      EXPECT_EQ(seen.roomWaitEnd.has_value(), index == 0);
      // Waiting for room comes before the fetch: wait start, wait end and fetch start must not run
      // backwards.
      if (seen.roomWaitStart && seen.roomWaitEnd) {
        EXPECT_LE(*seen.roomWaitStart, *seen.roomWaitEnd);
        EXPECT_LE(*seen.roomWaitEnd, seen.fetchStart);
      }
      // The reason phrase as the server wrote it.
      const std::map<long, std::string> reasons = {{0, ""},
                                                   {200, "OK"},
                                                   {302, "Found"},
                                                   {307, "Temporary Redirect"},
                                                   {500, "Internal Server Error"}};
      // at() throws for a status missing from the map, so a row with a new status needs its phrase
      // added above.
      EXPECT_EQ(seen.statusText, reasons.at(expected.status));
      // Every request ends on record, at its answer's end or its failure.
      ASSERT_TRUE(seen.endedAt);
      // With no response end to compare with, the end is held against the fetch start, which every
      // transaction has.
      EXPECT_GE(*seen.endedAt, seen.responseEnd.value_or(seen.fetchStart));
      // Of the rows, this is the one with the server that takes the request and says nothing. The
      // time is counted from requestEnd, so connecting and the handshake do not count towards the
      // 300 ms.
      if (expected.sent && expected.status == 0) {
        // Unanswered: it waited its whole timeout after it was sent.
        EXPECT_GE(*seen.endedAt - *seen.requestEnd, testCase.timeout);
      }
      // The request as the session sends it is on record even when a
      // failure kept it from going out.
      EXPECT_EQ(seen.requestBody,
                expected.method == "POST" ? std::optional<std::string>("payload") : std::nullopt);
      const std::string* length = field(seen.requestHeaders, "Content-Length");
      // "payload" is 7 bytes long. The GET that follows the 302 carries no body and so must have
      // no length field either.
      EXPECT_EQ(length ? std::optional<std::string>(*length) : std::nullopt,
                expected.method == "POST" ? std::optional<std::string>("7") : std::nullopt);
      ASSERT_NE(field(seen.requestHeaders, "Host"), nullptr);
      // A request that never went out has no connection name, even where a TCP connection was made
      // and the handshake failed on it.
      EXPECT_EQ(seen.connectionId.empty(), !expected.sent) << seen.connectionId;
      if (!expected.sent) {
        // Timed up to the failure: connecting, and the handshake when the
        // connection was made.
        const bool connected = expected.error.find("could not connect") == std::string::npos;
        // Connecting has both a start and an end even when it was refused: the refusal is its end.
        // The handshake times exist only if there was a connection to start it on.
        EXPECT_TRUE(seen.connectStart && seen.connectEnd);
        EXPECT_EQ(seen.secureConnectionStart.has_value(), connected);
        EXPECT_EQ(seen.secureConnectionEnd.has_value(), connected);
        std::vector<Transaction::TimePoint> moments{seen.fetchStart};
        for (const auto& moment : {seen.connectStart, seen.connectEnd, seen.secureConnectionStart,
                                   seen.secureConnectionEnd, seen.endedAt}) {
          if (moment) moments.push_back(*moment);
        }
        EXPECT_TRUE(std::is_sorted(moments.begin(), moments.end()));
        // The checks below need a request that went out. Skipping them also leaves
        // previousConnection as it was, since there is no name to remember.
        continue;
      }
      // One name per connection: the same for a request over a reused one.
      if (expected.reused) {
        EXPECT_EQ(seen.connectionId, previousConnection);
      } else {
        EXPECT_TRUE(connections.insert(seen.connectionId).second) << seen.connectionId;
      }
      // Updated after each sent transaction, so the second request of a redirect is compared with
      // the first, and the "again" row with the row before it.
      previousConnection = seen.connectionId;
      EXPECT_EQ(seen.protocol, "HTTP/1.1");
      EXPECT_EQ(seen.remoteAddress, "127.0.0.1");
      EXPECT_EQ(seen.requestBody,
                expected.method == "POST" ? std::optional<std::string>("payload") : std::nullopt);
      const std::string* agent = field(seen.requestHeaders, "User-Agent");
      ASSERT_NE(agent, nullptr);
      // rfind() with position 0 can match only at the start, so this checks a prefix.
      EXPECT_EQ(agent->rfind("RavelwickWake/", 0), 0u) << *agent;
      // Beside the program's fields, the ones curl writes itself: the
      // authority, what is accepted, and the body's length with a body.
      const std::string* host = field(seen.requestHeaders, "Host");
      ASSERT_NE(host, nullptr);
      // Host includes the port, as the URL does, so the whole authority between "://" and the next
      // slash has to agree.
      EXPECT_NE(seen.url.find("://" + *host + "/"), std::string::npos) << *host;
      EXPECT_NE(field(seen.requestHeaders, "Accept"), nullptr);
      EXPECT_EQ(seen.reusedConnection, expected.reused);
      // Connect and handshake times belong to the transaction that opened the connection; one that
      // reuses it must not repeat them.
      EXPECT_EQ(seen.connectEnd.has_value(), !expected.reused);
      EXPECT_EQ(seen.secureConnectionEnd.has_value(), !expected.reused);
      // The moments come in the order the phases pass.
      std::vector<Transaction::TimePoint> moments{seen.fetchStart};
      // Phases that did not take place have no moment and are left out, so a reused connection
      // goes straight from the fetch start to the request.
      for (const auto& moment : {seen.connectStart, seen.connectEnd, seen.secureConnectionStart,
                                 seen.secureConnectionEnd, seen.requestStart, seen.requestEnd,
                                 seen.responseStart, seen.responseEnd}) {
        if (moment) moments.push_back(*moment);
      }
      EXPECT_TRUE(std::is_sorted(moments.begin(), moments.end()));
      if (expected.status != 0) {
        EXPECT_TRUE(seen.responseEnd);
        if (expected.status == 200) {
          EXPECT_NE(field(seen.responseHeaders, "X-Seen"), nullptr);
        }
      }
    }
  }
}

// The reason phrase is kept as the server wrote it, whatever it says, up to
// the record's cap.
TEST_F(URLSessionTest, AReasonPhraseIsRecordedAsWrittenWithinItsCap) {
  // Exactly as long as the cap. With the 14 characters added in the loop below, the phrase is too
  // long and must be cut back to this string.
  const std::string longest(CurlTaskRecorder::kMaximumReasonBytes, 'r');
  // An ordinary phrase, an empty one and one over the cap. For the empty one the status line ends
  // in a space after 503.
  for (const std::string& reason :
       {std::string("Come Back Later"), std::string(), longest + "beyond the cap"}) {
    SCOPED_TRACE(reason.substr(0, 20));
    RawTLSServer server(certificates().loopback(), [&reason](RawTLSConnection& connection) {
      if (!connection.handshake() || !connection.readRequest()) return;
      connection.write("HTTP/1.1 503 " + reason + "\r\nContent-Length: 0\r\n\r\n");
    });
    std::unique_ptr<URLSession> session = makeSession();
    auto activity = Activity::make();
    const RecordedReply recorded = performRecorded(
        *session, requestFor("https://127.0.0.1:" + std::to_string(server.port()) + "/seen"),
        activity);
    ASSERT_EQ(recorded.tasks.size(), 1u);
    const Transaction& seen = recorded.tasks[0].transactions.back();
    EXPECT_EQ(seen.statusCode, 503);
    // For a phrase within the cap substr() gives all of it; for the long one it gives the first
    // kMaximumReasonBytes.
    EXPECT_EQ(seen.statusText, reason.substr(0, longest.size()));
  }
}

// A request's URL is recorded up to the record's cap, as curl sent it.
TEST_F(URLSessionTest, ARequestsURLIsRecordedWithinItsCap) {
  RawTLSServer server(certificates().loopback(), [](RawTLSConnection& connection) {
    if (!connection.handshake() || !connection.readRequest()) return;
    // A 204 has no body, so the reply is complete at the end of its head without a Content-Length.
    connection.write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  // The query's filler alone is as long as the cap, so scheme, host and path push the whole URL
  // over it.
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/seen?" +
                          std::string(Transaction::kMaximumHeaderBytes, 'q');
  std::unique_ptr<URLSession> session = makeSession();
  auto activity = Activity::make();
  const RecordedReply recorded = performRecorded(*session, requestFor(url), activity);
  ASSERT_EQ(recorded.tasks.size(), 1u);
  const Transaction& seen = recorded.tasks[0].transactions.back();
  EXPECT_EQ(seen.statusCode, 204);
  // Compared inside EXPECT_TRUE so that a failure prints the length and not two very long strings.
  EXPECT_TRUE(seen.url == url.substr(0, Transaction::kMaximumHeaderBytes)) << seen.url.size();
}

// Over HTTP/2 the request line and Host travel as pseudo-header fields, and
// the record lists them so; a status comes without a reason phrase.
TEST_F(URLSessionTest, AnHTTP2RequestIsRecordedWithItsPseudoHeaderFields) {
  TestProviderKey key;
  ProviderEndpoint::Options options;
  options.address = "127.0.0.1";
  options.certificateFile = certificates().loopback().certificateFile;
  options.keyFile = certificates().loopback().privateKeyFile;
  options.deviceToken = std::string(64, 'a');
  options.topic = "com.example.app";
  options.providerKeyFile = key.privateKeyFile();
  options.keyId = "KEYID12345";
  options.teamId = "TEAMID1234";
  std::string error;
  std::unique_ptr<ProviderEndpoint> endpoint = ProviderEndpoint::start(
      std::move(options), [](PushService::AcceptedPush) { return false; }, error);
  ASSERT_TRUE(endpoint) << error;
  const std::string authority = "127.0.0.1:" + std::to_string(endpoint->port());
  std::unique_ptr<URLSession> session = makeSession();
  URLRequest request =
      requestFor("https://" + authority + "/3/device/" + std::string(64, 'a') + "?x=1");
  request.httpMethod = "POST";
  request.httpBody = "{}";
  auto activity = Activity::make();
  const RecordedReply recorded = performRecorded(*session, std::move(request), activity);
  ASSERT_EQ(recorded.tasks.size(), 1u);
  ASSERT_EQ(recorded.tasks[0].transactions.size(), 1u);
  const Transaction& seen = recorded.tasks[0].transactions[0];
  // Fatal, because the pseudo-header checks below make no sense over another protocol.
  ASSERT_EQ(seen.protocol, "HTTP/2");
  EXPECT_NE(seen.statusCode, 0);
  EXPECT_EQ(seen.statusText, "");
  // Must hold before the next line, which steps four entries past begin().
  ASSERT_GE(seen.requestHeaders.size(), 4u);
  const Transaction::Headers pseudo(seen.requestHeaders.begin(), seen.requestHeaders.begin() + 4);
  EXPECT_EQ(pseudo, (Transaction::Headers{{":method", "POST"},
                                          {":path", "/3/device/" + std::string(64, 'a') + "?x=1"},
                                          {":scheme", "https"},
                                          {":authority", authority}}));
  // The authority is recorded once, as :authority, so a Host field beside it would be a field that
  // was not sent.
  EXPECT_EQ(field(seen.requestHeaders, "Host"), nullptr);
  EXPECT_NE(field(seen.requestHeaders, "Content-Length"), nullptr);
}

// Goes over the caps in both directions at once: a large request body and many large fields going
// out, and many large fields with a 2 MiB body coming back.
TEST_F(URLSessionTest, ARecordStaysWithinItsCapsWhateverIsSent) {
  HTTPSServer server(certificates().loopback());
  // 2 MiB without a length up front, so that the body starts to arrive.
  server.routes().Post("/huge", [](const httplib::Request&, httplib::Response& response) {
    for (int index = 0; index < 100; ++index) {
      response.set_header("X-Big-" + std::to_string(index), std::string(1000, 'h'));
    }
    response.set_chunked_content_provider("application/octet-stream",
                                          [](std::size_t offset, httplib::DataSink& sink) {
                                            // 2u << 20 is 2,097,152 bytes, or 32 chunks of 64 KiB;
                                            // done() ends the body on the call after them. The
                                            // session gives up at 1 MiB, about halfway.
                                            if (offset >= (2u << 20)) {
                                              sink.done();
                                              return true;
                                            }
                                            const std::string chunk(64 * 1024, 'b');
                                            return sink.write(chunk.data(), chunk.size());
                                          });
  });
  std::unique_ptr<URLSession> session = makeSession();
  URLRequest request = requestFor(server.url("/huge"));
  request.httpMethod = "POST";
  request.httpBody = std::string(64 * 1024, 'p');
  // A field the program sets is recorded in place of curl's own.
  request.setValue("application/octet-stream", "Accept");
  // 40 fields of 1000 bytes, 40,000 bytes of values before the names are counted.
  for (int index = 0; index < 40; ++index) {
    request.setValue(std::string(1000, 'r'), "X-Large-" + std::to_string(index));
  }
  auto activity = Activity::make();
  const RecordedReply recorded = performRecorded(*session, std::move(request), activity);
  EXPECT_EQ(recorded.reply.error, URLError::responseTooLarge);
  ASSERT_EQ(recorded.tasks.size(), 1u);
  ASSERT_EQ(recorded.tasks[0].transactions.size(), 1u);
  const Transaction& seen = recorded.tasks[0].transactions[0];
  EXPECT_EQ(seen.statusCode, 200);
  EXPECT_EQ(seen.error, "reply longer than 1 MiB");
  EXPECT_TRUE(seen.responseBody == std::string(Transaction::kMaximumBodyBytes, 'b'))
      << seen.responseBody.size();
  EXPECT_TRUE(seen.responseBodyTruncated);
  // Counts what arrived, not what was kept, so it goes on past the cap at which the stored body
  // stops.
  EXPECT_GT(seen.responseBodyBytes, Transaction::kMaximumBodyBytes);
  EXPECT_TRUE(seen.requestBody == std::string(Transaction::kMaximumBodyBytes, 'p'))
      << seen.requestBody.value_or("").size();
  EXPECT_TRUE(seen.requestBodyTruncated);
  EXPECT_TRUE(seen.headersTruncated);
  EXPECT_LE(headerBytes(seen.requestHeaders), Transaction::kMaximumHeaderBytes);
  EXPECT_LE(headerBytes(seen.responseHeaders), Transaction::kMaximumHeaderBytes);
  // The fields before the cap are kept.
  EXPECT_NE(field(seen.requestHeaders, "X-Large-0"), nullptr);
  EXPECT_EQ(std::count_if(seen.requestHeaders.begin(), seen.requestHeaders.end(),
                          [](const auto& header) { return header.first == "Accept"; }),
            1);
  EXPECT_EQ(*field(seen.requestHeaders, "Accept"), "application/octet-stream");
  // The full length of the body sent, 65536, though the recorded body is cut shorter. Like Accept,
  // it must be on record however much the X-Large fields take up.
  EXPECT_EQ(*field(seen.requestHeaders, "Content-Length"), std::to_string(64 * 1024));
  EXPECT_NE(field(seen.responseHeaders, "X-Big-0"), nullptr);
}

// A reply whose declared length is over the cap ends at its head; the
// record says how long it was said to be and how much of it came.
TEST_F(URLSessionTest, AReplyDeclaredOverTheCapIsRecordedWithWhatCame) {
  HTTPSServer server(certificates().loopback());
  server.routes().Post("/declared", [](const httplib::Request&, httplib::Response& response) {
    // set_content() knows the size, so the reply declares Content-Length 2097152, unlike the
    // chunked reply of the test above.
    response.set_content(std::string(2u << 20, 'b'), "application/octet-stream");
  });
  std::unique_ptr<URLSession> session = makeSession();
  URLRequest request = requestFor(server.url("/declared"));
  request.httpMethod = "POST";
  auto activity = Activity::make();
  const RecordedReply recorded = performRecorded(*session, std::move(request), activity);
  EXPECT_EQ(recorded.reply.error, URLError::responseTooLarge);
  ASSERT_EQ(recorded.tasks.size(), 1u);
  const Transaction& seen = recorded.tasks[0].transactions.back();
  EXPECT_EQ(seen.statusCode, 200);
  EXPECT_EQ(seen.error, "reply longer than 1 MiB");
  // curl refuses the reply at its head: none of the body reached the
  // session, and the declared length is kept for the record to say so.
  EXPECT_EQ(seen.responseBodyBytes, 0u);
  const std::string* length = field(seen.responseHeaders, "Content-Length");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(*length, std::to_string(2u << 20));
}

// Follows an activity from the making of one task, through its completion, into a second task made
// there. A third task, made with no activity current, shows that the activity does not leak to
// others on the same session.
TEST_F(URLSessionTest, AnActivityTravelsWithItsTasksOntoTheSessionThread) {
  RecordingServer server(certificates().loopback());
  std::unique_ptr<URLSession> session = makeSession();
  URLSession* raw = session.get();
  auto activity = Activity::make();
  CompletionLog log;
  std::promise<std::shared_ptr<Activity>> firstSaw;
  std::promise<std::shared_ptr<Activity>> outsideSaw;
  std::shared_ptr<URLSessionDataTask> first;
  {
    Activity::Scope scope(activity);
    first = session->dataTaskWithRequest(
        requestFor(server.url("/first")),
        [&](std::optional<std::string>, std::shared_ptr<const URLResponse>,
            std::optional<URLError>) {
          // No scope is opened in this completion, so whatever is current here was put in place by
          // the session for the task.
          firstSaw.set_value(Activity::current());
          // Made on the session's thread, for the same activity.
          raw->dataTaskWithRequest(requestFor(server.url("/second")), log.make(2))->resume();
        });
  }
  // Made after the scope has closed, so it belongs to no activity and its completion must see
  // null.
  std::shared_ptr<URLSessionDataTask> outside = session->dataTaskWithRequest(
      requestFor(server.url("/outside")),
      [&](std::optional<std::string>, std::shared_ptr<const URLResponse>, std::optional<URLError>) {
        outsideSaw.set_value(Activity::current());
      });
  first->resume();
  // Waits for the second reply before the outside task starts. By then the session's thread has
  // run completions under the activity, so a leftover one would show up in outsideSaw.
  ASSERT_TRUE(log.waitFor(2));
  outside->resume();
  EXPECT_EQ(firstSaw.get_future().get(), activity);
  EXPECT_EQ(outsideSaw.get_future().get(), nullptr);
  // Two records, in the order the tasks were made: /first, then /second. The outside task must not
  // be among them.
  const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
  ASSERT_EQ(tasks.size(), 2u);
  for (const URLSessionTaskMetrics& task : tasks) {
    EXPECT_TRUE(task.completed);
    ASSERT_EQ(task.transactions.size(), 1u);
    EXPECT_EQ(task.transactions[0].statusCode, 200);
  }
  EXPECT_TRUE(tasks[1].transactions[0].url.ends_with("/second"));
}

// Reads the record of a task from another thread while it is held up, then cancels it and checks
// that the error names the same phase.
TEST_F(URLSessionTest, WhileATaskRunsItsRecordSaysWhatItWaitsFor) {
  struct Case {
    const char* name;
    bool handshake;
    std::string waitingFor;
  };
  for (const Case& testCase : {Case{"server silent in the handshake", false, "the TLS handshake"},
                               Case{"server silent after the request", true, "the answer"}}) {
    SCOPED_TRACE(testCase.name);
    SilentServer server(certificates().loopback(), testCase.handshake);
    std::unique_ptr<URLSession> session = makeSession();
    auto activity = Activity::make();
    CompletionLog log;
    std::shared_ptr<URLSessionDataTask> task;
    {
      Activity::Scope scope(activity);
      task = session->dataTaskWithRequest(requestFor(server.url()), log.make());
    }
    task->resume();
    std::string seen;
    // Bounds the polling, so a record that never reaches the expected words fails the comparison
    // below instead of looping for good.
    const auto giveUp = std::chrono::steady_clock::now() + kCompletionWait;
    // Early snapshots may show another phase, so the loop goes on until the expected one appears.
    // The server stays silent, so that phase lasts and a look every 10 ms will not miss it.
    while (seen != testCase.waitingFor && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(10ms);
      const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_FALSE(tasks[0].completed);
      // The task may not have a transaction yet in the first snapshots; back() on an empty list
      // would be undefined.
      if (!tasks[0].transactions.empty()) seen = tasks[0].transactions.back().waitingFor;
    }
    EXPECT_EQ(seen, testCase.waitingFor);
    task->cancel();
    // The record is final once the completion has run, so the last snapshot is taken after this
    // wait and not right after cancel().
    ASSERT_TRUE(log.waitFor());
    const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
    EXPECT_TRUE(tasks[0].completed);
    EXPECT_EQ(tasks[0].transactions.back().error,
              "cancelled while waiting for " + testCase.waitingFor);
    // The phase moves into the error text; a finished transaction waits for nothing.
    EXPECT_EQ(tasks[0].transactions.back().waitingFor, "");
  }
}

}  // namespace
