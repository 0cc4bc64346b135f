// Longer than most test files: one table of faults run side by side against
// the real session, kept whole so that the rows share their servers.
//
// Faults of the network and of the server, met by the real NotificationService
// over the real libcurl session against TLS servers on loopback. Whatever the
// fault, the push is shown exactly once: unchanged, or rewritten where the
// reply that finally arrives is good. The rows run side by side, so the
// table takes about as long as its slowest row (an idle timeout), not the sum.
//
// The load test drives 2,000 wake pushes with randomly drawn faults through
// one host process and checks one output line per push, a flat count of open
// file descriptors and a bounded peak of memory. RAVELWICK_FAULT_SEED picks
// the draw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RavelwickWake/NotificationService.h"
#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/URLSession.h"
#include "tests/support/HostProcess.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RawTLSServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TrustingConfiguration.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBodyBound = std::size_t(1) << 20;  // The session's bound.

// A complete HTTP/1.1 response with a Content-Length.
std::string response(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string waitingBody(long long waiting) {
  return "{\"waiting\":" + std::to_string(waiting) + "}";
}

// A JSON reply of exactly `length` bytes whose "waiting" is `waiting`.
std::string paddedWaitingBody(long long waiting, std::size_t length) {
  const std::string head = "{\"waiting\":" + std::to_string(waiting) + ",\"pad\":\"";
  return head + std::string(length - head.size() - 2, 'x') + "\"}";
}

// The request target of an HTTP/1.1 request head ("POST /path HTTP/1.1").
std::string requestPath(const std::string& request) {
  const std::size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

// A loopback port on which nothing listens: bound, never listening, so that
// no one else can take it while the test connects and is refused.
class RefusingPort {
 public:
  RefusingPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(socket_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// A plain-text HTTP server on loopback that answers every connection with a
// good reply. A redirect to it must never be followed: it counts connections.
class PlainHTTPServer {
 public:
  PlainHTTPServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot start the plain HTTP server");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stopping_.load()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        connections_.fetch_add(1);
        const std::string reply = response(200, waitingBody(5), "Connection: close\r\n");
        (void)!::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  ~PlainHTTPServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// What a server saw: every request, as received.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> requests;

  void add(const std::string& request) {
    std::lock_guard guard(mutex);
    requests.push_back(request);
  }
  std::vector<std::string> all() {
    std::lock_guard guard(mutex);
    return requests;
  }
};

// Per connection: answers each request on it with `answer` until the answer
// (or the peer) ends the connection.
using Answer = std::function<bool(RawTLSConnection&, const std::string& request)>;

RawTLSServer::Handler serving(Seen& seen, Answer answer) {
  return [&seen, answer = std::move(answer)](RawTLSConnection& connection) {
    if (!connection.handshake()) return;
    while (std::optional<std::string> request = connection.readRequest()) {
      seen.add(*request);
      if (!answer(connection, *request)) return;
    }
  };
}

Answer replyWith(std::string bytes) {
  return [bytes = std::move(bytes)](RawTLSConnection& connection, const std::string&) {
    return connection.write(bytes);
  };
}

// What a content handler was given, and how often.
struct Delivery {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::shared_ptr<const UNNotificationContent> content;

  bool waitForFirst(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return calls > 0; });
  }
};

std::shared_ptr<const UNNotificationRequest> wakePush(const std::string& origin) {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("Texts waiting");
  content->setBody("Original body");
  content->setUserInfo(
      JSONValue{{"aps",
                 {{"alert", {{"title", "Texts waiting"}, {"body", "Original body"}}},
                  {"mutable-content", 1}}},
                {"rvk", "wake"},
                {"o", origin},
                {"d", "device-1"},
                {"r", "receipt-1"}});
  return std::make_shared<const UNNotificationRequest>("fault", std::move(content));
}

class NotificationServiceFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  static TestCertificates* certificates_;
};

TestCertificates* NotificationServiceFaultTest::certificates_ = nullptr;

struct FaultRow {
  const char* name;
  // The server's identity; nullptr for a port where nothing listens.
  const TestIdentity* identity;
  // How the server treats each connection; unused without an identity.
  std::function<RawTLSServer::Handler(Seen& seen, int plainPort)> handler;
  // The waiting count the push must be shown with; nothing for unchanged.
  std::optional<long long> waiting;
  // Checks on what the server saw, once the push has been shown.
  std::function<void(const std::vector<std::string>& requests, const PlainHTTPServer& plain)> check;
};

TEST_F(NotificationServiceFaultTest, EveryFaultEndsWithThePushShownOnce) {
  const TestCertificates& certificates = *certificates_;
  std::unique_ptr<URLSession> session =
      URLSession::make(trustingAnchorFiles({certificates.authorityFile()}));
  URLSession::setSharedForTesting(session.get());
  PlainHTTPServer plain;

  auto noRequestArrives = [](const std::vector<std::string>& requests, const PlainHTTPServer&) {
    EXPECT_TRUE(requests.empty()) << requests.size() << " requests got through";
  };
  auto anyRequests = [](const std::vector<std::string>&, const PlainHTTPServer&) {};
  auto answering = [](Answer answer) {
    return [answer](Seen& seen, int) { return serving(seen, answer); };
  };

  const std::vector<FaultRow> table = {
      {"GoodReplyForComparison", &certificates.loopback(),
       answering(replyWith(response(200, waitingBody(2)))), 2, anyRequests},
      {"ConnectionRefused", nullptr, nullptr, std::nullopt, anyRequests},
      {"ResetBeforeHandshake", &certificates.loopback(),
       [](Seen&, int) { return [](RawTLSConnection& connection) { connection.reset(); }; },
       std::nullopt, noRequestArrives},
      {"ResetDuringHeaders", &certificates.loopback(),
       answering([](RawTLSConnection& connection, const std::string&) {
         connection.write("HTTP/1.1 200 OK\r\nContent-Type: applic");
         connection.reset();
         return false;
       }),
       std::nullopt, anyRequests},
      {"ResetDuringBody", &certificates.loopback(),
       answering([](RawTLSConnection& connection, const std::string&) {
         connection.write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"waiting\":");
         connection.reset();
         return false;
       }),
       std::nullopt, anyRequests},
      {"ClosedAfterTheRequestWithoutAReply", &certificates.loopback(),
       answering([](RawTLSConnection&, const std::string&) { return false; }), std::nullopt,
       anyRequests},
      {"UntrustedCertificate", &certificates.selfSigned(),
       answering(replyWith(response(200, waitingBody(2)))), std::nullopt, noRequestArrives},
      {"WrongHostName", &certificates.wrongHost(),
       answering(replyWith(response(200, waitingBody(2)))), std::nullopt, noRequestArrives},
      {"ExpiredCertificate", &certificates.expired(),
       answering(replyWith(response(200, waitingBody(2)))), std::nullopt, noRequestArrives},
      {"HandshakeStalls", &certificates.loopback(),
       [](Seen&, int) { return [](RawTLSConnection& connection) { connection.sleepFor(15s); }; },
       std::nullopt, noRequestArrives},
      {"SilenceAfterTheRequest", &certificates.loopback(),
       answering([](RawTLSConnection& connection, const std::string&) {
         connection.sleepFor(15s);
         return false;
       }),
       std::nullopt, anyRequests},
      // Every piece arrives well within the idle limit, the whole reply only
      // after more than ten seconds: data keeps moving, so it is read.
      {"SlowDripPastTheIdleLimit", &certificates.loopback(),
       answering([](RawTLSConnection& connection, const std::string&) {
         const std::string body = "{\"waiting\":4          }";
         for (const std::string& line :
              {std::string("HTTP/1.1 200 OK\r\n"),
               std::string("Content-Type: application/json\r\n"),
               "Content-Length: " + std::to_string(body.size()) + "\r\n", std::string("\r\n")}) {
           if (!connection.write(line) || !connection.sleepFor(1000ms)) return false;
         }
         for (char byte : body) {
           if (!connection.write(std::string(1, byte)) || !connection.sleepFor(400ms)) return false;
         }
         return true;
       }),
       4, anyRequests},
      {"BodyAtTheBound", &certificates.loopback(),
       answering(replyWith(response(200, paddedWaitingBody(3, kBodyBound)))), 3, anyRequests},
      {"BodyOverTheBoundDeclared", &certificates.loopback(),
       answering(replyWith(response(200, paddedWaitingBody(3, kBodyBound + 1)))), std::nullopt,
       anyRequests},
      {"BodyOverTheBoundUndeclared", &certificates.loopback(),
       answering([](RawTLSConnection& connection, const std::string&) {
         connection.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                          paddedWaitingBody(3, kBodyBound + 1));
         return false;
       }),
       std::nullopt, anyRequests},
      {"RedirectToPlainHTTPIsRefused", &certificates.loopback(),
       [](Seen& seen, int plainPort) {
         return serving(
             seen, replyWith(response(307, "",
                                      "Location: http://127.0.0.1:" + std::to_string(plainPort) +
                                          "/api/v1/wake/seen\r\n")));
       },
       std::nullopt,
       [](const std::vector<std::string>&, const PlainHTTPServer& server) {
         EXPECT_EQ(server.connections(), 0) << "the redirect to http was followed";
       }},
      {"RedirectLoop", &certificates.loopback(),
       answering(replyWith(response(307, "", "Location: /api/v1/wake/seen\r\n"))), std::nullopt,
       [](const std::vector<std::string>& requests, const PlainHTTPServer&) {
         EXPECT_GE(requests.size(), 2u);
         EXPECT_LE(requests.size(), 21u) << "the redirect loop was not cut off";
       }},
      {"TemporaryRedirectToAnotherHTTPSPathIsFollowed", &certificates.loopback(),
       answering([](RawTLSConnection& connection, const std::string& request) {
         if (requestPath(request) == "/moved/api/v1/wake/seen") {
           return connection.write(response(200, waitingBody(6)));
         }
         return connection.write(response(307, "", "Location: /moved/api/v1/wake/seen\r\n"));
       }),
       6,
       [](const std::vector<std::string>& requests, const PlainHTTPServer&) {
         ASSERT_EQ(requests.size(), 2u);
         EXPECT_EQ(requests[1].rfind("POST /moved/api/v1/wake/seen ", 0), 0u) << requests[1];
         // The report is sent again, unchanged, to the new place.
         const auto bodyOf = [](const std::string& request) {
           return request.substr(request.find("\r\n\r\n") + 4);
         };
         EXPECT_EQ(bodyOf(requests[1]), bodyOf(requests[0]));
         EXPECT_NE(bodyOf(requests[1]).find("\"receipt-1\""), std::string::npos);
       }},
      // A complete reply is read when its length has arrived, though the
      // server keeps the connection open far beyond the idle limit.
      {"AnswersAndNeverCloses", &certificates.loopback(),
       answering([](RawTLSConnection& connection, const std::string&) {
         connection.write(response(200, waitingBody(7)));
         connection.sleepFor(15s);
         return false;
       }),
       7, anyRequests},
      {"AnswersWithoutALengthAndNeverCloses", &certificates.loopback(),
       answering([](RawTLSConnection& connection, const std::string&) {
         connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" +
                          waitingBody(7));
         connection.sleepFor(15s);
         return false;
       }),
       std::nullopt, anyRequests},
      // A NUL byte ends no JSON text: what follows it is not ignored.
      {"ReplyWithANulByteAndTrailingBytes", &certificates.loopback(),
       answering(replyWith(response(200, waitingBody(3) + std::string(1, '\0') + "garbage"))),
       std::nullopt, anyRequests},
  };

  struct Outcome {
    int callsAtFirstDelivery = 0;
    int callsAtEnd = 0;
    bool delivered = false;
    std::shared_ptr<const UNNotificationContent> content;
    std::vector<std::string> requests;
    std::string setupError;
  };
  std::vector<Outcome> outcomes(table.size());
  std::vector<std::thread> rows;
  for (std::size_t index = 0; index < table.size(); ++index) {
    rows.emplace_back([&, index] {
      const FaultRow& row = table[index];
      Outcome& outcome = outcomes[index];
      try {
        Seen seen;
        std::optional<RefusingPort> refusing;
        std::unique_ptr<RawTLSServer> server;
        int port = 0;
        if (row.identity == nullptr) {
          refusing.emplace();
          port = refusing->port();
        } else {
          server = std::make_unique<RawTLSServer>(*row.identity, row.handler(seen, plain.port()));
          port = server->port();
        }
        auto delivery = std::make_shared<Delivery>();
        auto service = std::make_shared<NotificationService>();
        service->didReceive(wakePush("https://127.0.0.1:" + std::to_string(port)),
                            [delivery](std::shared_ptr<const UNNotificationContent> content) {
                              std::lock_guard guard(delivery->mutex);
                              if (++delivery->calls == 1) delivery->content = std::move(content);
                              delivery->changed.notify_all();
                            });
        // Far beyond the idle limit: a push never shown fails the row rather
        // than hanging the test.
        outcome.delivered = delivery->waitForFirst(30s);
        {
          std::lock_guard guard(delivery->mutex);
          outcome.callsAtFirstDelivery = delivery->calls;
        }
        // The host's warning and the service's end come after delivery here
        // and must not show the push a second time.
        service->serviceExtensionTimeWillExpire();
        service.reset();
        server.reset();  // Ends the handlers still holding connections open.
        outcome.requests = seen.all();
        std::lock_guard guard(delivery->mutex);
        outcome.callsAtEnd = delivery->calls;
        outcome.content = delivery->content;
      } catch (const std::exception& error) {
        outcome.setupError = error.what();
      }
    });
  }
  for (std::thread& row : rows) row.join();
  URLSession::setSharedForTesting(nullptr);
  session.reset();

  const std::shared_ptr<const UNNotificationContent> original =
      wakePush("https://127.0.0.1")->content();
  for (std::size_t index = 0; index < table.size(); ++index) {
    const FaultRow& row = table[index];
    const Outcome& outcome = outcomes[index];
    SCOPED_TRACE(row.name);
    ASSERT_EQ(outcome.setupError, "");
    ASSERT_TRUE(outcome.delivered) << "the push was never shown";
    EXPECT_EQ(outcome.callsAtFirstDelivery, 1);
    EXPECT_EQ(outcome.callsAtEnd, 1) << "the push was shown again";
    const UNNotificationContent& shown = *outcome.content;
    const std::string expectedBody =
        row.waiting ? NotificationService::body(*row.waiting) : original->body();
    EXPECT_EQ(shown.body(), expectedBody);
    EXPECT_EQ(shown.title(), original->title());
    EXPECT_EQ(shown.userInfo()["aps"], original->userInfo()["aps"]);
    row.check(outcome.requests, plain);
  }
}

// The faults a load draws from; each wake push names its fault in its origin.
enum class LoadFault {
  good,
  serverError,
  resetHeaders,
  resetBody,
  closeWithoutReply,
  redirectThenGood,
  overBound,
  nulInReply,
  refused,
  untrusted
};
constexpr LoadFault kLoadFaults[] = {LoadFault::good,
                                     LoadFault::good,
                                     LoadFault::good,
                                     LoadFault::serverError,
                                     LoadFault::resetHeaders,
                                     LoadFault::resetBody,
                                     LoadFault::closeWithoutReply,
                                     LoadFault::redirectThenGood,
                                     LoadFault::overBound,
                                     LoadFault::nulInReply,
                                     LoadFault::refused,
                                     LoadFault::untrusted};

TEST_F(NotificationServiceFaultTest,
       ALoadOfFaultyPushesThroughOneHostShowsEachOnceWithFlatResources) {
  constexpr std::size_t kPushes = 2000;
  constexpr std::size_t kBatch = 100;
  const char* seedText = std::getenv("RAVELWICK_FAULT_SEED");
  const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 7;
  SCOPED_TRACE("RAVELWICK_FAULT_SEED=" + std::to_string(seed));
  const TestCertificates& certificates = *certificates_;

  // One server plays every fault, chosen by the first path segment:
  // /<fault>/<waiting>/api/v1/wake/seen.
  Seen seen;
  RawTLSServer server(
      certificates.loopback(),
      serving(seen, [](RawTLSConnection& connection, const std::string& request) {
        const std::string path = requestPath(request);
        const std::size_t second = path.find('/', 1);
        const std::string fault = path.substr(1, second - 1);
        const long long waiting = std::atoll(path.c_str() + second + 1);
        if (fault == "good") return connection.write(response(200, waitingBody(waiting)));
        if (fault == "serverError") return connection.write(response(500, waitingBody(waiting)));
        if (fault == "redirect") {
          return connection.write(response(
              307, "", "Location: /good/" + std::to_string(waiting) + "/api/v1/wake/seen\r\n"));
        }
        if (fault == "overBound") {
          return connection.write(response(200, paddedWaitingBody(waiting, kBodyBound + 1)));
        }
        if (fault == "nul") {
          return connection.write(response(200, waitingBody(waiting) + std::string(1, '\0')));
        }
        if (fault == "resetHeaders") connection.write("HTTP/1.1 200 OK\r\nContent-Le");
        if (fault == "resetBody")
          connection.write("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n{");
        if (fault != "close") connection.reset();
        return false;
      }));
  Seen untrustedSeen;
  RawTLSServer untrusted(certificates.selfSigned(),
                         serving(untrustedSeen, replyWith(response(200, waitingBody(9)))));
  RefusingPort refusing;

  std::mt19937_64 random(seed);
  std::vector<std::string> lines;
  std::vector<std::string> expectedBodies;
  for (std::size_t index = 0; index < kPushes; ++index) {
    const LoadFault fault = kLoadFaults[random() % std::size(kLoadFaults)];
    const long long waiting = std::int64_t(random() % 5) - 1;  // -1 to 3
    const std::string original = "Original " + std::to_string(index + 1);
    std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
    bool rewritten = false;
    switch (fault) {
      case LoadFault::good:
        origin += "/good/";
        rewritten = true;
        break;
      case LoadFault::serverError:
        origin += "/serverError/";
        break;
      case LoadFault::resetHeaders:
        origin += "/resetHeaders/";
        break;
      case LoadFault::resetBody:
        origin += "/resetBody/";
        break;
      case LoadFault::closeWithoutReply:
        origin += "/close/";
        break;
      case LoadFault::redirectThenGood:
        origin += "/redirect/";
        rewritten = true;
        break;
      case LoadFault::overBound:
        origin += "/overBound/";
        break;
      case LoadFault::nulInReply:
        origin += "/nul/";
        break;
      case LoadFault::refused:
        origin = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/good/";
        break;
      case LoadFault::untrusted:
        origin = "https://127.0.0.1:" + std::to_string(untrusted.port()) + "/good/";
        break;
    }
    origin += std::to_string(waiting);
    lines.push_back(JSONValue{{"aps", {{"alert", {{"body", original}}}, {"mutable-content", 1}}},
                              {"rvk", "wake"},
                              {"o", origin},
                              {"d", "device-load"},
                              {"r", "receipt-" + std::to_string(index + 1)}}
                        .dump());
    expectedBodies.push_back(rewritten && waiting >= 1 ? NotificationService::body(waiting)
                                                       : original);
  }

  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates.authorityFile()});
  std::map<std::size_t, int> shownCount;
  std::map<std::size_t, std::string> shownBody;
  std::vector<std::size_t> descriptorSamples;
  for (std::size_t start = 0; start < kPushes; start += kBatch) {
    for (std::size_t index = start; index < start + kBatch; ++index) {
      ASSERT_TRUE(host.writeLine(lines[index]));
    }
    for (std::size_t index = start; index < start + kBatch; ++index) {
      std::optional<std::string> text = host.readLine(std::chrono::milliseconds(30000));
      ASSERT_TRUE(text) << "a push of lines " << start + 1 << ".." << start + kBatch
                        << " was never shown";
      std::optional<JSONValue> shown = JSONSerialization::JSONObjectWithData(*text);
      ASSERT_TRUE(shown) << *text;
      const std::size_t line = (*shown)["line"].get<std::size_t>();
      ++shownCount[line];
      shownBody[line] = (*shown)["body"].get<std::string>();
    }
    std::optional<std::size_t> descriptors = ProcessStatus::openFileDescriptors(host.pid());
    ASSERT_TRUE(descriptors);
    descriptorSamples.push_back(*descriptors);
  }
  const std::optional<std::size_t> peak = ProcessStatus::peakResidentBytes(host.pid());
  HostProcess::Result result = host.finish(std::chrono::milliseconds(30000));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
  EXPECT_TRUE(result.lines.empty()) << result.lines.size() << " lines shown a second time";

  ASSERT_EQ(shownCount.size(), kPushes);
  std::size_t wrong = 0;
  for (std::size_t line = 1; line <= kPushes; ++line) {
    EXPECT_EQ(shownCount[line], 1) << "line " << line;
    if (shownBody[line] != expectedBodies[line - 1] && ++wrong <= 5) {
      ADD_FAILURE() << "line " << line << " shown as \"" << shownBody[line] << "\", expected \""
                    << expectedBodies[line - 1] << "\"";
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(untrustedSeen.all().empty());

  // Flat: the second half of the run holds no more descriptors than the
  // first did, beyond a few cached connections; a leak of one per push
  // would add hundreds.
  const std::size_t half = descriptorSamples.size() / 2;
  const std::size_t firstHalfMost =
      *std::max_element(descriptorSamples.begin(), descriptorSamples.begin() + half);
  const std::size_t secondHalfMost =
      *std::max_element(descriptorSamples.begin() + half, descriptorSamples.end());
  std::string samples;
  for (std::size_t sample : descriptorSamples) samples += std::to_string(sample) + " ";
  EXPECT_LE(secondHalfMost, firstHalfMost + 8) << "descriptors after each batch: " << samples;
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, ProcessStatus::kPeakResidentBound);
  std::printf("load: %zu pushes, descriptors after each batch: %s, peak resident %zu KiB\n",
              kPushes, samples.c_str(), *peak / 1024);
}

}  // namespace
