#include "platform/Foundation/URLSession.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/curl/URLSessionTesting.h"
#include "tests/support/RawTLSServer.h"
#include "tests/support/TestCertificates.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBodyLimit = 1 << 20;
// Long enough for any loopback transfer; a completion later than this is a bug.
constexpr auto kCompletionWait = 20s;

// What one completion received, and on which thread it ran.
struct Reply {
  std::optional<std::string> data;
  std::shared_ptr<const URLResponse> response;
  std::optional<URLError> error;
  std::thread::id thread;

  long statusCode() const {
    const auto* http = dynamic_cast<const HTTPURLResponse*>(response.get());
    return http ? http->statusCode() : -1;
  }
};

// Records the completions of the tasks it makes. Outlives the sessions that
// use it, so late (wrong) completions are still counted.
class CompletionLog {
 public:
  URLSessionDataTaskCompletion make(int key = 0) {
    return [this, key](std::optional<std::string> data, std::shared_ptr<const URLResponse> response,
                       std::optional<URLError> error) {
      std::lock_guard<std::mutex> lock(mutex_);
      replies_.emplace(
          key, Reply{std::move(data), std::move(response), error, std::this_thread::get_id()});
      changed_.notify_all();
    };
  }

  // The first reply for `key`, waiting for it at most kCompletionWait.
  std::optional<Reply> waitFor(int key = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kCompletionWait, [&] { return replies_.count(key) > 0; })) {
      return std::nullopt;
    }
    return replies_.find(key)->second;
  }

  std::size_t count(int key = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.count(key);
  }

  std::vector<Reply> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Reply> replies;
    for (const auto& [key, reply] : replies_) replies.push_back(reply);
    return replies;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<int, Reply> replies_;
};

URLRequest requestFor(const std::string& text) {
  std::optional<URL> url = URL::parse(text);
  EXPECT_TRUE(url) << text;
  return URLRequest(url ? *url : *URL::parse("https:"));
}

// A cpp-httplib HTTPS server on loopback, listening until destroyed.
class HTTPSServer {
 public:
  explicit HTTPSServer(const TestIdentity& identity, const std::string& address = "127.0.0.1")
      : server_(identity.certificateFile.c_str(), identity.privateKeyFile.c_str()),
        address_(address) {
    server_.set_keep_alive_timeout(2);
    // A worker per connection, so that idle keep-alive connections never hold
    // up a new one.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    port_ = server_.bind_to_any_port(address);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only stops a server that is already running.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~HTTPSServer() {
    server_.stop();
    thread_.join();
  }

  httplib::SSLServer& routes() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& target) const {
    const std::string host =
        address_.find(':') == std::string::npos ? address_ : "[" + address_ + "]";
    return "https://" + host + ":" + std::to_string(port_) + target;
  }

 private:
  httplib::SSLServer server_;
  std::string address_;
  int port_ = 0;
  std::thread thread_;
};

std::string rawURL(const RawTLSServer& server, const std::string& target) {
  return "https://127.0.0.1:" + std::to_string(server.port()) + target;
}

class URLSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { certificates_.reset(); }

  static const TestCertificates& certificates() { return *certificates_; }

  // A session that trusts the test authority.
  static std::unique_ptr<URLSession> makeSession() {
    return URLSession::make(URLSessionConfiguration{{certificates().authorityFile()}});
  }

  // Runs `request` on `session` and waits for its completion.
  static Reply perform(URLSession& session, URLRequest request) {
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> future = promise->get_future();
    std::shared_ptr<URLSessionDataTask> task = session.dataTaskWithRequest(
        std::move(request),
        [promise](std::optional<std::string> data, std::shared_ptr<const URLResponse> response,
                  std::optional<URLError> error) {
          promise->set_value(
              Reply{std::move(data), std::move(response), error, std::this_thread::get_id()});
        });
    task->resume();
    if (future.wait_for(kCompletionWait) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      task->cancel();
      if (future.wait_for(5s) != std::future_status::ready) std::abort();
    }
    return future.get();
  }

  static std::unique_ptr<TestCertificates> certificates_;
};

std::unique_ptr<TestCertificates> URLSessionTest::certificates_;

// A raw server that records each request and answers 200 "ok".
class RecordingServer {
 public:
  explicit RecordingServer(const TestIdentity& identity)
      : server_(identity, [this](RawTLSConnection& connection) {
          if (!connection.handshake()) return;
          while (std::optional<std::string> request = connection.readRequest()) {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              requests_.push_back(*request);
            }
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
        }) {}

  std::string url(const std::string& target) const { return rawURL(server_, target); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  RawTLSServer server_;
};

std::vector<std::string> headLines(const std::string& request) {
  std::vector<std::string> lines;
  const std::size_t end = request.find("\r\n\r\n");
  std::size_t start = 0;
  while (start < end) {
    const std::size_t next = request.find("\r\n", start);
    lines.push_back(request.substr(start, next - start));
    start = next + 2;
  }
  return lines;
}

bool hasFieldNamed(const std::vector<std::string>& lines, std::string name) {
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (std::string line : lines) {
    for (char& c : line) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (line.rfind(name + ":", 0) == 0) return true;
  }
  return false;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(URLSessionTest, SendsTheRequestAsTheProgramWroteIt) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::string requestLine;
    std::vector<std::string> expectedLines;
    std::vector<std::string> absentFields;
  };
  const std::string json = R"({"d":"device","r":"id"})";
  const std::string large(64 * 1024, 'x');
  // The client names itself as the app, unless the program names it.
  const std::string agent = std::string("User-Agent: RavelwickWake/") + RAVELWICK_VERSION +
                            " libcurl/" + curl_version_info(CURLVERSION_NOW)->version;
  const std::vector<Case> cases = {
      {"json post",
       "POST",
       "/api/v1/wake/seen",
       {{"Content-Type", "application/json"}},
       json,
       "POST /api/v1/wake/seen HTTP/1.1",
       {"Content-Type: application/json", "Content-Length: " + std::to_string(json.size()), agent},
       {"Expect"}},
      // Large enough that curl would ask for "100-continue" on its own.
      {"large post",
       "POST",
       "/upload",
       {{"Content-Type", "application/octet-stream"}},
       large,
       "POST /upload HTTP/1.1",
       {"Content-Length: " + std::to_string(large.size()), agent},
       {"Expect"}},
      {"post without body",
       "POST",
       "/empty",
       {},
       std::nullopt,
       "POST /empty HTTP/1.1",
       {"Content-Length: 0"},
       {"Content-Type", "Expect"}},
      {"doubled slashes and query",
       "GET",
       "//api//v1/seen?x=1&y=%2F",
       {{"X-Trace", "a b"}},
       std::nullopt,
       "GET //api//v1/seen?x=1&y=%2F HTTP/1.1",
       {"X-Trace: a b"},
       {"Content-Length", "Content-Type"}},
      {"custom method with body",
       "PUT",
       "/put",
       {},
       std::string("data"),
       "PUT /put HTTP/1.1",
       {"Content-Length: 4"},
       {"Content-Type", "Expect"}},
      {"own client name",
       "GET",
       "/named",
       {{"user-agent", "Probe/2"}},
       std::nullopt,
       "GET /named HTTP/1.1",
       {"user-agent: Probe/2"},
       {}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    RecordingServer server(certificates().loopback());
    std::unique_ptr<URLSession> session = makeSession();
    URLRequest request = requestFor(server.url(testCase.target));
    request.httpMethod = testCase.method;
    for (const auto& [field, value] : testCase.headers) request.setValue(value, field);
    request.httpBody = testCase.body;

    const Reply reply = perform(*session, std::move(request));
    EXPECT_EQ(reply.statusCode(), 200);
    EXPECT_EQ(reply.data, "ok");

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<std::string> lines = headLines(requests[0]);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], testCase.requestLine);
    for (const std::string& line : testCase.expectedLines)
      EXPECT_TRUE(hasLine(lines, line)) << line;
    for (const std::string& field : testCase.absentFields) {
      EXPECT_FALSE(hasFieldNamed(lines, field)) << field;
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return equalsIgnoringASCIICase(line.substr(0, 11), "User-Agent:");
                            }),
              1);
    const std::string body = requests[0].substr(requests[0].find("\r\n\r\n") + 4);
    EXPECT_EQ(body, testCase.body.value_or(""));
  }
}

TEST(URLRequestTest, SetValueReplacesAFieldWhateverItsCase) {
  URLRequest request(*URL::parse("https://example.invalid/"));
  request.setValue("text/plain", "Content-Type");
  request.setValue("1", "X-One");
  request.setValue("application/json", "content-type");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json"}, {"X-One", "1"}};
  EXPECT_EQ(request.allHTTPHeaderFields, expected);
}

TEST_F(URLSessionTest, ReportsStatusAndBodyUpToTheLimit) {
  HTTPSServer server(certificates().loopback());
  // /reply?status=N&size=N[&chunked]: a body of `size` bytes with that status.
  server.routes().Get("/reply", [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.get_param_value("status"));
    const std::size_t size = std::stoul(request.get_param_value("size"));
    if (!request.has_param("chunked")) {
      if (size > 0) response.set_content(std::string(size, 'b'), "application/octet-stream");
      return;
    }
    auto remaining = std::make_shared<std::size_t>(size);
    response.set_chunked_content_provider(
        "application/octet-stream", [remaining](std::size_t, httplib::DataSink& sink) {
          const std::size_t piece = std::min<std::size_t>(*remaining, 64 * 1024);
          if (piece > 0) sink.write(std::string(piece, 'b').data(), piece);
          *remaining -= piece;
          if (*remaining == 0) sink.done();
          return true;
        });
  });
  std::unique_ptr<URLSession> session = makeSession();

  struct Case {
    std::string query;
    long status;
    std::optional<std::size_t> bodySize;  // absent: refused as too large
  };
  const std::string limit = std::to_string(kBodyLimit);
  const std::string overLimit = std::to_string(kBodyLimit + 1);
  const std::vector<Case> cases = {
      {"status=200&size=13", 200, 13},
      {"status=200&size=0", 200, 0},
      {"status=201&size=13", 201, 13},
      {"status=204&size=0", 204, 0},
      {"status=500&size=5", 500, 5},
      {"status=200&size=" + limit, 200, kBodyLimit},
      {"status=200&chunked&size=" + limit, 200, kBodyLimit},
      {"status=200&size=" + overLimit, 0, std::nullopt},
      {"status=200&chunked&size=" + overLimit, 0, std::nullopt},
      {"status=500&size=" + overLimit, 0, std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.query);
    const Reply reply = perform(*session, requestFor(server.url("/reply?" + testCase.query)));
    if (!testCase.bodySize) {
      EXPECT_EQ(reply.error, URLError::responseTooLarge);
      EXPECT_FALSE(reply.data);
      EXPECT_FALSE(reply.response);
      continue;
    }
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.statusCode(), testCase.status);
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(reply.data->size(), *testCase.bodySize);
  }
}

TEST_F(URLSessionTest, ReachesAnIPv6LoopbackLiteral) {
  HTTPSServer server(certificates().loopback(), "::1");
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("six", "text/plain");
  });
  std::unique_ptr<URLSession> session = makeSession();
  const Reply reply = perform(*session, requestFor(server.url("/")));
  EXPECT_EQ(reply.statusCode(), 200);
  EXPECT_EQ(reply.data, "six");
}

TEST_F(URLSessionTest, VerifiesTheServerCertificate) {
  struct Case {
    const char* name;
    const TestIdentity& identity;
    std::vector<std::string> anchors;
    bool succeeds;
  };
  const TestCertificates& material = certificates();
  const std::vector<Case> cases = {
      {"signed by a trusted authority", material.loopback(), {material.authorityFile()}, true},
      {"authority not trusted", material.loopback(), {}, false},
      {"self-signed, untrusted", material.selfSigned(), {material.authorityFile()}, false},
      {"self-signed, trusted itself",
       material.selfSigned(),
       {material.selfSigned().certificateFile},
       true},
      {"expired", material.expired(), {material.authorityFile()}, false},
      {"issued for another host", material.wrongHost(), {material.authorityFile()}, false},
      {"anchor file missing", material.loopback(), {material.directory() + "/none.pem"}, false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    HTTPSServer server(testCase.identity);
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("trusted", "text/plain");
    });
    std::unique_ptr<URLSession> session = URLSession::make({testCase.anchors});
    const Reply reply = perform(*session, requestFor(server.url("/")));
    if (testCase.succeeds) {
      EXPECT_EQ(reply.statusCode(), 200);
      EXPECT_EQ(reply.data, "trusted");
    } else {
      EXPECT_EQ(reply.error, URLError::secureConnectionFailed);
      EXPECT_FALSE(reply.response);
      EXPECT_FALSE(reply.data);
    }
  }
}

TEST_F(URLSessionTest, RefusesUnusableURLsWithoutTraffic) {
  RecordingServer server(certificates().loopback());
  const std::string port = server.url("").substr(std::string("https://127.0.0.1:").size());
  const std::vector<std::pair<std::string, URLError>> cases = {
      {"https:/api/v1/wake/seen", URLError::badURL},
      {"https:///api/v1/wake/seen", URLError::badURL},
      {"/api/v1/wake/seen", URLError::badURL},
      {"http://127.0.0.1:" + port + "/", URLError::unsupportedURL},
      {"HTTPS://127.0.0.1:" + port + "/", URLError::unsupportedURL},
      {"ftp://127.0.0.1:" + port + "/", URLError::unsupportedURL},
      {"https://[v7.127.0.0.1]:" + port + "/", URLError::badURL},
  };
  std::unique_ptr<URLSession> session = makeSession();
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const Reply reply = perform(*session, requestFor(text));
    EXPECT_EQ(reply.error, error);
    EXPECT_FALSE(reply.response);
    EXPECT_FALSE(reply.data);
    EXPECT_NE(reply.thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLSessionTest, FollowsRedirectsLikeThePlatform) {
  HTTPSServer server(certificates().loopback());
  auto echo = [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.method + "|" + request.body, "text/plain");
  };
  auto redirect = [](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect("/echo", std::stoi(request.matches[1]));
  };
  const std::string insecure = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo";
  auto toInsecure = [insecure](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(insecure, 307);
  };
  auto loop = [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/loop", 302);
  };
  // Credentials in a redirect's location are never followed: curl would send
  // them to the host it names.
  const std::string withCredentials =
      "https://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/echo";
  auto toCredentials = [withCredentials](const httplib::Request& request,
                                         httplib::Response& response) {
    const std::string& form = request.matches[1];
    response.set_redirect(form == "absolute"   ? withCredentials
                          : form == "relative" ? withCredentials.substr(std::strlen("https:"))
                                               : "https://user@" + withCredentials.substr(20),
                          307);
  };
  std::atomic<int> authorized{0};
  auto echoUnlessAuthorized = [echo, &authorized](const httplib::Request& request,
                                                  httplib::Response& response) {
    if (request.has_header("Authorization")) ++authorized;
    echo(request, response);
  };
  // /hops/N redirects N times before it answers.
  auto hops = [echo](const httplib::Request& request, httplib::Response& response) {
    const int left = std::stoi(request.matches[1]);
    if (left == 0) return echo(request, response);
    response.set_redirect("/hops/" + std::to_string(left - 1), 302);
  };
  httplib::SSLServer& routes = server.routes();
  routes.Get("/echo", echoUnlessAuthorized).Post("/echo", echoUnlessAuthorized);
  routes.Post(R"(/credentials/(\w+))", toCredentials);
  // A Location that is not a redirect's is left alone.
  routes.Post("/created", [withCredentials](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_header("Location", withCredentials);
    response.set_content("made", "text/plain");
  });
  routes.Get(R"(/redirect/(\d+))", redirect).Post(R"(/redirect/(\d+))", redirect);
  routes.Post("/insecure", toInsecure);
  routes.Get("/loop", loop);
  routes.Get(R"(/hops/(\d+))", hops);
  std::unique_ptr<URLSession> session = makeSession();

  struct Case {
    std::string target;
    std::string method;
    std::optional<std::string> expectedBody;  // absent: fails with `error`
    URLError error = URLError::other;
  };
  const std::vector<Case> cases = {
      {"/redirect/307", "POST", "POST|payload"},
      {"/redirect/308", "POST", "POST|payload"},
      {"/redirect/301", "POST", "GET|"},
      {"/redirect/302", "POST", "GET|"},
      {"/redirect/303", "POST", "GET|"},
      {"/insecure", "POST", std::nullopt, URLError::unsupportedURL},
      {"/credentials/absolute", "POST", std::nullopt, URLError::unsupportedURL},
      {"/credentials/relative", "POST", std::nullopt, URLError::unsupportedURL},
      {"/credentials/user", "POST", std::nullopt, URLError::unsupportedURL},
      {"/created", "POST", "made"},
      {"/hops/20", "GET", "GET|"},
      {"/hops/21", "GET", std::nullopt, URLError::tooManyRedirects},
      {"/loop", "GET", std::nullopt, URLError::tooManyRedirects},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.target);
    URLRequest request = requestFor(server.url(testCase.target));
    request.httpMethod = testCase.method;
    if (testCase.method == "POST") request.httpBody = "payload";
    const Reply reply = perform(*session, std::move(request));
    if (testCase.expectedBody) {
      EXPECT_EQ(reply.statusCode(), 200);
      EXPECT_EQ(reply.data, testCase.expectedBody);
    } else {
      EXPECT_EQ(reply.error, testCase.error);
      EXPECT_FALSE(reply.response);
      EXPECT_FALSE(reply.data);
    }
  }
  EXPECT_EQ(authorized, 0) << "credentials from a redirect's location were sent";
}

TEST_F(URLSessionTest, ReusesOneConnectionForSequentialTransfers) {
  HTTPSServer server(certificates().loopback());
  std::mutex mutex;
  std::set<int> clientPorts;
  server.routes().Get("/", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    clientPorts.insert(request.remote_port);
    response.set_content("again", "text/plain");
  });
  {
    std::unique_ptr<URLSession> session = makeSession();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(perform(*session, requestFor(server.url("/"))).data, "again");
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(clientPorts.size(), 1u);
}

// A raw server that reads one request, tells the test, and then stays silent.
class SilentServer {
 public:
  explicit SilentServer(const TestIdentity& identity, bool handshake = true)
      : server_(identity, [this, handshake](RawTLSConnection& connection) {
          if (handshake && connection.handshake() && connection.readRequest() &&
              !signalled_.exchange(true)) {
            requestArrived_.set_value();
          }
          connection.sleepFor(60s);
        }) {}

  std::string url() const { return rawURL(server_, "/silent"); }
  bool waitForRequest() { return arrived_.wait_for(kCompletionWait) == std::future_status::ready; }
  int acceptedConnections() const { return server_.acceptedConnections(); }

 private:
  std::atomic<bool> signalled_{false};
  std::promise<void> requestArrived_;
  std::future<void> arrived_ = requestArrived_.get_future();
  RawTLSServer server_;
};

TEST_F(URLSessionTest, CancelCompletesExactlyOnceAsCancelled) {
  SilentServer server(certificates().loopback());
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    std::shared_ptr<URLSessionDataTask> running =
        session->dataTaskWithRequest(requestFor(server.url()), log.make(1));
    running->resume();
    ASSERT_TRUE(server.waitForRequest());
    running->cancel();
    std::optional<Reply> reply = log.waitFor(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, URLError::cancelled);
    EXPECT_FALSE(reply->response);
    EXPECT_FALSE(reply->data);
    running->cancel();
    running->resume();

    // Cancelled before resume: completes, and nothing is ever sent.
    std::shared_ptr<URLSessionDataTask> suspended =
        session->dataTaskWithRequest(requestFor(server.url()), log.make(2));
    suspended->cancel();
    suspended->resume();
    reply = log.waitFor(2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, URLError::cancelled);
    EXPECT_EQ(server.acceptedConnections(), 1);
  }
  // The session has been destroyed: every completion that could run has run.
  EXPECT_EQ(log.count(1), 1u);
  EXPECT_EQ(log.count(2), 1u);
}

TEST_F(URLSessionTest, CancelAfterCompletionDoesNothing) {
  RecordingServer server(certificates().loopback());
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    std::shared_ptr<URLSessionDataTask> task =
        session->dataTaskWithRequest(requestFor(server.url("/")), log.make());
    task->resume();
    std::optional<Reply> reply = log.waitFor();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusCode(), 200);
    task->cancel();
    task->resume();
  }
  EXPECT_EQ(log.count(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(URLSessionTest, CompletionMayCancelAndStartTransfers) {
  RecordingServer server(certificates().loopback());
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    URLSession* raw = session.get();
    auto first = std::make_shared<std::shared_ptr<URLSessionDataTask>>();
    URLSessionDataTaskCompletion record = log.make(1);
    *first = session->dataTaskWithRequest(
        requestFor(server.url("/first")),
        [&, first, record = std::move(record)](std::optional<std::string> data,
                                               std::shared_ptr<const URLResponse> response,
                                               std::optional<URLError> error) mutable {
          (*first)->cancel();  // Already completing: no effect.
          std::shared_ptr<URLSessionDataTask> second =
              raw->dataTaskWithRequest(requestFor(server.url("/second")), log.make(2));
          second->resume();
          std::move(record)(std::move(data), std::move(response), error);
        });
    (*first)->resume();
    std::optional<Reply> firstReply = log.waitFor(1);
    std::optional<Reply> secondReply = log.waitFor(2);
    ASSERT_TRUE(firstReply && secondReply);
    EXPECT_EQ(firstReply->statusCode(), 200);
    EXPECT_EQ(secondReply->statusCode(), 200);
    EXPECT_EQ(firstReply->thread, secondReply->thread);
    first->reset();
  }
  EXPECT_EQ(log.count(1), 1u);
  EXPECT_EQ(log.count(2), 1u);
}

TEST_F(URLSessionTest, DestroyingTheSessionCancelsWhatIsLeft) {
  SilentServer server(certificates().loopback());
  CompletionLog log;
  std::shared_ptr<URLSessionDataTask> running;
  std::shared_ptr<URLSessionDataTask> neverResumed;
  {
    std::unique_ptr<URLSession> session = makeSession();
    running = session->dataTaskWithRequest(requestFor(server.url()), log.make(1));
    neverResumed = session->dataTaskWithRequest(requestFor(server.url()), log.make(2));
    running->resume();
    ASSERT_TRUE(server.waitForRequest());
  }
  for (int key : {1, 2}) {
    ASSERT_EQ(log.count(key), 1u);
    EXPECT_EQ(log.waitFor(key)->error, URLError::cancelled);
  }
  // The handles outlive their session harmlessly.
  running->cancel();
  neverResumed->resume();
  EXPECT_EQ(log.all().size(), 2u);
}

TEST_F(URLSessionTest, TimesOutWhenNoDataMovesForTheInterval) {
  struct Case {
    const char* name;
    bool handshake;
  };
  for (const Case& testCase :
       {Case{"silent after the request", true}, Case{"silent during the TLS handshake", false}}) {
    SCOPED_TRACE(testCase.name);
    SilentServer server(certificates().loopback(), testCase.handshake);
    std::unique_ptr<URLSession> session = makeSession();
    URLRequest request = requestFor(server.url());
    request.timeoutInterval = 300ms;
    const Reply reply = perform(*session, std::move(request));
    EXPECT_EQ(reply.error, URLError::timedOut);
    EXPECT_FALSE(reply.response);
    EXPECT_FALSE(reply.data);
  }
}

TEST_F(URLSessionTest, TransfersWaitingForRoomTimeOutOnTheSameClock) {
  // More transfers than the session attaches to curl at once: the ones that
  // wait for room count the wait as idle time, and still end exactly once.
  constexpr int kTransfers = 140;
  SilentServer server(certificates().loopback());
  std::unique_ptr<URLSession> session = makeSession();
  std::vector<std::future<std::optional<URLError>>> results;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int index = 0; index < kTransfers; ++index) {
    auto promise = std::make_shared<std::promise<std::optional<URLError>>>();
    results.push_back(promise->get_future());
    URLRequest request = requestFor(server.url());
    request.timeoutInterval = 300ms;
    tasks.push_back(session->dataTaskWithRequest(
        std::move(request),
        [promise](std::optional<std::string>, std::shared_ptr<const URLResponse>,
                  std::optional<URLError> error) { promise->set_value(error); }));
    tasks.back()->resume();
  }
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(kCompletionWait), std::future_status::ready);
    EXPECT_EQ(result.get(), URLError::timedOut);
  }
}

TEST_F(URLSessionTest, TimesOutAfterTheReceiptsTenSeconds) {
  SilentServer server(certificates().loopback());
  std::unique_ptr<URLSession> session = makeSession();
  URLRequest request = requestFor(server.url());
  request.httpMethod = "POST";
  request.httpBody = R"({"d":"device","r":"id"})";
  request.timeoutInterval = std::chrono::seconds(10);
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = perform(*session, std::move(request));
  EXPECT_EQ(reply.error, URLError::timedOut);
  // Not cut short: the interval is the whole ten seconds without data.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(URLSessionTest, AReplyThatKeepsTricklingIsNotCutOff) {
  // The whole reply takes about 1.6 s; no gap is longer than 100 ms.
  constexpr int kBodyBytes = 16;
  RawTLSServer server(certificates().loopback(), [](RawTLSConnection& connection) {
    if (!connection.handshake() || !connection.readRequest()) return;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
    for (char byte : head + std::string(kBodyBytes, 'd')) {
      if (!connection.write(std::string(1, byte))) return;
      if (byte == 'd' && !connection.sleepFor(100ms)) return;
    }
  });
  std::unique_ptr<URLSession> session = makeSession();
  URLRequest request = requestFor(rawURL(server, "/drip"));
  request.timeoutInterval = 400ms;
  const Reply reply = perform(*session, std::move(request));
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.statusCode(), 200);
  EXPECT_EQ(reply.data, std::string(kBodyBytes, 'd'));
}

TEST_F(URLSessionTest, AResetInTheMiddleOfTheBodyLosesTheConnection) {
  RawTLSServer server(certificates().loopback(), [](RawTLSConnection& connection) {
    if (!connection.handshake() || !connection.readRequest()) return;
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    connection.sleepFor(50ms);
    connection.reset();
  });
  std::unique_ptr<URLSession> session = makeSession();
  const Reply reply = perform(*session, requestFor(rawURL(server, "/reset")));
  EXPECT_EQ(reply.error, URLError::networkConnectionLost);
  EXPECT_FALSE(reply.response);
  EXPECT_FALSE(reply.data);
}

// Many transfers started and cancelled from several threads at once; run
// under ThreadSanitizer to check the session's locking.
TEST_F(URLSessionTest, ConcurrentResumeAndCancelCompleteEachTaskOnce) {
  HTTPSServer server(certificates().loopback());
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("fine", "text/plain");
  });
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 16;
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random{unsigned(t)};
        for (int i = 0; i < kTasksPerThread; ++i) {
          std::shared_ptr<URLSessionDataTask> task = session->dataTaskWithRequest(
              requestFor(server.url("/")), log.make(t * kTasksPerThread + i));
          switch (random() % 3) {
            case 0:
              task->resume();
              break;
            case 1:
              task->cancel();
              task->resume();
              break;
            default:
              task->resume();
              std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
              task->cancel();
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int key = 0; key < kThreads * kTasksPerThread; ++key) ASSERT_TRUE(log.waitFor(key));
  }
  const std::vector<Reply> replies = log.all();
  ASSERT_EQ(replies.size(), std::size_t(kThreads * kTasksPerThread));
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.thread, replies.front().thread);
    if (reply.error) {
      EXPECT_EQ(reply.error, URLError::cancelled);
    } else {
      EXPECT_EQ(reply.data, "fine");
    }
  }
}

TEST_F(URLSessionTest, SharedCanBeReplacedForTesting) {
  std::unique_ptr<URLSession> session = makeSession();
  URLSession::setSharedForTesting(session.get());
  EXPECT_EQ(&URLSession::shared(), session.get());
  URLSession::setSharedForTesting(nullptr);
  EXPECT_NE(&URLSession::shared(), session.get());
  EXPECT_EQ(&URLSession::shared(), &URLSession::shared());
}

// At exit the shared session completes its running transfer as cancelled
// and shuts down cleanly. Runs in a child process, where shared() is fresh.
TEST_F(URLSessionTest, SharedSessionCancelsItsTransfersAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SilentServer server(certificates().loopback());
  const std::string authority = certificates().authorityFile();
  EXPECT_EXIT(
      {
        if (!URLSession::configureShared({{authority}})) std::_Exit(3);
        std::shared_ptr<URLSessionDataTask> task = URLSession::shared().dataTaskWithRequest(
            requestFor(server.url()),
            [](std::optional<std::string>, std::shared_ptr<const URLResponse> response,
               std::optional<URLError> error) {
              std::fprintf(stderr, "completed: %s\n",
                           !response && error == URLError::cancelled ? "cancelled" : "other");
            });
        task->resume();
        if (URLSession::configureShared({})) std::_Exit(4);
        if (!server.waitForRequest()) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "completed: cancelled");
}

}  // namespace

namespace {

// A raw server whose every reply trickles: the head at once, then one body
// byte per `interval`. Counts the requests it has received.
class TricklingServer {
 public:
  TricklingServer(const TestIdentity& identity, int bodyBytes, std::chrono::milliseconds interval)
      : server_(identity, [this, bodyBytes, interval](RawTLSConnection& connection) {
          if (!connection.handshake() || !connection.readRequest()) return;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            ++requests_;
            changed_.notify_all();
          }
          if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) +
                                "\r\n\r\n")) {
            return;
          }
          for (int index = 0; index < bodyBytes; ++index) {
            if (!connection.sleepFor(interval) || !connection.write("t")) return;
          }
        }) {}

  std::string url() const { return rawURL(server_, "/trickle"); }
  // Waits until at least `count` requests have arrived; false after kCompletionWait.
  bool waitForRequests(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kCompletionWait, [&] { return requests_ >= count; });
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  RawTLSServer server_;
};

TEST_F(URLSessionTest, AnOriginThatTricklesLeavesRoomForOthers) {
  // As many as the session attaches at once, all to one slow origin.
  constexpr int kTrickling = 128;
  TricklingServer slow(certificates().loopback(), 40, 100ms);
  RecordingServer healthy(certificates().loopback());
  CompletionLog log;
  std::unique_ptr<URLSession> session = makeSession();
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int index = 0; index < kTrickling; ++index) {
    tasks.push_back(session->dataTaskWithRequest(requestFor(slow.url()), log.make(-1)));
    tasks.back()->resume();
  }
  // The slow origin holds what it is given before the healthy push comes.
  ASSERT_TRUE(slow.waitForRequests(kTrickling / 4));
  URLRequest request = requestFor(healthy.url("/healthy"));
  request.timeoutInterval = 1s;
  std::shared_ptr<URLSessionDataTask> task =
      session->dataTaskWithRequest(std::move(request), log.make(1));
  task->resume();
  std::optional<Reply> reply = log.waitFor(1);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->error);
  EXPECT_EQ(reply->statusCode(), 200);
  EXPECT_LT(slow.requests(), kTrickling);
}

TEST_F(URLSessionTest, WaitingBehindOtherOriginsIsNotIdleTime) {
  // Four slow origins fill every slot of the session for about a second; a
  // push to a fifth waits that long for room, longer than its interval.
  constexpr int kOrigins = 4;
  constexpr int kPerOrigin = 32;
  std::vector<std::unique_ptr<TricklingServer>> slow;
  for (int index = 0; index < kOrigins; ++index) {
    slow.push_back(std::make_unique<TricklingServer>(certificates().loopback(), 10, 100ms));
  }
  RecordingServer healthy(certificates().loopback());
  CompletionLog log;
  std::unique_ptr<URLSession> session = makeSession();
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (const auto& server : slow) {
    for (int index = 0; index < kPerOrigin; ++index) {
      tasks.push_back(session->dataTaskWithRequest(requestFor(server->url()), log.make(-1)));
      tasks.back()->resume();
    }
  }
  for (const auto& server : slow) ASSERT_TRUE(server->waitForRequests(kPerOrigin));
  URLRequest request = requestFor(healthy.url("/healthy"));
  request.timeoutInterval = 300ms;
  std::shared_ptr<URLSessionDataTask> task =
      session->dataTaskWithRequest(std::move(request), log.make(1));
  task->resume();
  std::optional<Reply> reply = log.waitFor(1);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->error);
  EXPECT_EQ(reply->statusCode(), 200);
  for (const Reply& each : log.all()) EXPECT_FALSE(each.error);
}

TEST_F(URLSessionTest, AnOriginStalledInTheHandshakeDoesNotHoldUpAnother) {
  constexpr int kStalled = 4;
  constexpr int kHealthy = 5;
  SilentServer stalled(certificates().loopback(), /*handshake=*/false);
  RecordingServer healthy(certificates().loopback());
  CompletionLog log;
  {
    std::unique_ptr<URLSession> session = makeSession();
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    for (int index = 0; index < kStalled; ++index) {
      tasks.push_back(session->dataTaskWithRequest(requestFor(stalled.url()), log.make(-1)));
      tasks.back()->resume();
    }
    for (int index = 0; index < kHealthy; ++index) {
      URLRequest request = requestFor(healthy.url("/healthy"));
      request.timeoutInterval = 5s;
      tasks.push_back(session->dataTaskWithRequest(std::move(request), log.make(index)));
      tasks.back()->resume();
    }
    for (int index = 0; index < kHealthy; ++index) {
      SCOPED_TRACE(index);
      std::optional<Reply> reply = log.waitFor(index);
      ASSERT_TRUE(reply);
      EXPECT_FALSE(reply->error);
      EXPECT_EQ(reply->statusCode(), 200);
    }
  }
  EXPECT_EQ(log.count(-1), std::size_t(kStalled));
}

}  // namespace

namespace {

// Makes the session's calls of the multi interface fail while armed, and
// counts the calls made meanwhile.
class MultiFault {
 public:
  URLSessionMultiFault function() {
    return [this](URLSessionMultiCall call) {
      if (call != armedFor_.load()) return int(CURLM_OK);
      if (!persistent_.load() && fired_.load() > 0) return int(CURLM_OK);
      ++fired_;
      return failure_.load();
    };
  }
  void arm(URLSessionMultiCall call, int failure, bool persistent) {
    failure_ = failure;
    persistent_ = persistent;
    fired_ = 0;
    armedFor_ = call;
  }
  void disarm() { armedFor_ = kNone; }
  int fired() const { return fired_.load(); }

 private:
  static constexpr URLSessionMultiCall kNone = URLSessionMultiCall(-1);
  std::atomic<URLSessionMultiCall> armedFor_{kNone};
  std::atomic<int> failure_{CURLM_OK};
  std::atomic<bool> persistent_{false};
  std::atomic<int> fired_{0};
};

TEST_F(URLSessionTest, AFailureOfTheMultiInterfaceFailsItsTransfersAndPasses) {
  struct Case {
    const char* name;
    URLSessionMultiCall call;
    int failure;
    bool persistent;
  };
  const std::vector<Case> cases = {
      {"perform out of memory once", URLSessionMultiCall::perform, CURLM_OUT_OF_MEMORY, false},
      {"perform failing for a while", URLSessionMultiCall::perform, CURLM_INTERNAL_ERROR, true},
      {"poll unrecoverable once", URLSessionMultiCall::poll, CURLM_UNRECOVERABLE_POLL, false},
      {"poll failing for a while", URLSessionMultiCall::poll, CURLM_UNRECOVERABLE_POLL, true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    SilentServer silent(certificates().loopback());
    RecordingServer healthy(certificates().loopback());
    MultiFault fault;
    CompletionLog log;
    std::unique_ptr<URLSession> session = makeURLSessionWithMultiFaultForTesting(
        URLSessionConfiguration{{certificates().authorityFile()}}, fault.function());
    std::shared_ptr<URLSessionDataTask> stuck =
        session->dataTaskWithRequest(requestFor(silent.url()), log.make(1));
    stuck->resume();
    ASSERT_TRUE(silent.waitForRequest());

    fault.arm(testCase.call, testCase.failure, testCase.persistent);
    // Cancelling a task wakes the callback thread, which then calls both.
    session->dataTaskWithRequest(requestFor(silent.url()), log.make(2))->cancel();
    // The attached transfer fails at once, long before its own interval.
    std::optional<Reply> reply = log.waitFor(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, URLError::other);
    EXPECT_FALSE(reply->response);
    if (testCase.persistent) {
      // A failure that persists is retried at a measured pace, not in a loop.
      std::this_thread::sleep_for(500ms);
      EXPECT_LT(fault.fired(), 100);
    }
    fault.disarm();

    const Reply after = perform(*session, requestFor(healthy.url("/after")));
    EXPECT_FALSE(after.error);
    EXPECT_EQ(after.statusCode(), 200);
  }
}

}  // namespace

namespace {

// The subject-hash name under which OpenSSL looks `certificateFile` up in a
// hashed directory ("5ed36f99.0").
std::string hashLinkName(const std::string& certificateFile) {
  BIO* input = BIO_new_file(certificateFile.c_str(), "r");
  X509* certificate = input ? PEM_read_bio_X509(input, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(input);
  char name[32] = {};
  if (certificate) std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
  X509_free(certificate);
  return name;
}

TEST_F(URLSessionTest, FindsTheSystemTrustStoreWhereverTheSystemKeepsIt) {
  const std::string authority = certificates().authorityFile();
  const std::string root = certificates().directory() + "/system";
  const std::string hashed = root + "/hashed";
  const std::string bundleOnly = root + "/bundle-only";
  std::filesystem::create_directories(hashed);
  std::filesystem::create_directories(bundleOnly);
  std::filesystem::copy_file(authority, hashed + "/" + hashLinkName(authority));
  const std::string bundle = bundleOnly + "/ca-bundle.crt";
  std::filesystem::copy_file(authority, bundle);
  std::filesystem::copy_file(authority, bundleOnly + "/authority.pem");
  const std::string missing = root + "/missing";
  // Hashed, but for another issuer only.
  const std::string otherHashed = root + "/other-hashed";
  std::filesystem::create_directories(otherHashed);
  std::filesystem::copy_file(authority, otherHashed + "/00000000.0");

  struct Case {
    const char* name;
    SystemTrustLocations locations;
    std::vector<std::string> anchors;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"hashed directory", {{missing, hashed}, {}}, {}, true},
      // As SSL_CERT_DIR lists several: every one of them is looked in.
      {"several directories, the root in the last",
       {{bundleOnly + ":" + otherHashed + ":" + hashed}, {}},
       {},
       true},
      {"several directories, the root in none", {{otherHashed + ":" + bundleOnly}, {}}, {}, false},
      {"bundle only", {{bundleOnly}, {missing, bundle}}, {}, true},
      {"no system store, root given", {{missing}, {missing}}, {authority}, true},
      {"no system store, no root given", {{missing}, {missing}}, {}, false},
      {"system store without the root", {{bundleOnly}, {missing}}, {}, false},
  };
  RecordingServer server(certificates().loopback());
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    URLSessionConfiguration configuration{testCase.anchors, testCase.locations};
    std::unique_ptr<URLSession> session = URLSession::make(std::move(configuration));
    const Reply reply = perform(*session, requestFor(server.url("/")));
    if (testCase.succeeds) {
      EXPECT_FALSE(reply.error);
      EXPECT_EQ(reply.statusCode(), 200);
    } else {
      EXPECT_EQ(reply.error, URLError::secureConnectionFailed);
    }
  }
}

TEST_F(URLSessionTest, TrustsEveryAnchorFileGiven) {
  TestCertificates other;
  RecordingServer first(certificates().loopback());
  RecordingServer second(other.loopback());
  std::unique_ptr<URLSession> session =
      URLSession::make({{certificates().authorityFile(), other.authorityFile()}});
  for (RecordingServer* server : {&first, &second}) {
    const Reply reply = perform(*session, requestFor(server->url("/")));
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.statusCode(), 200);
  }
}

}  // namespace

namespace {

using Transaction = URLSessionTaskTransactionMetrics;

// What a completion saw: its reply, the records its task's activity held as
// it ran, and the activity current on its thread.
struct RecordedReply {
  Reply reply;
  std::vector<URLSessionTaskMetrics> tasks;
  std::shared_ptr<Activity> current;
};

// Runs `request` as a task made while `activity` is current.
RecordedReply performRecorded(URLSession& session, URLRequest request,
                              const std::shared_ptr<Activity>& activity) {
  auto promise = std::make_shared<std::promise<RecordedReply>>();
  std::future<RecordedReply> future = promise->get_future();
  std::shared_ptr<URLSessionDataTask> task;
  {
    Activity::Scope scope(activity);
    task = session.dataTaskWithRequest(
        std::move(request),
        [promise, activity](std::optional<std::string> data,
                            std::shared_ptr<const URLResponse> response,
                            std::optional<URLError> error) {
          promise->set_value(RecordedReply{
              Reply{std::move(data), std::move(response), error, std::this_thread::get_id()},
              activity->snapshot(), Activity::current()});
        });
  }
  task->resume();
  if (future.wait_for(kCompletionWait) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    task->cancel();
    if (future.wait_for(5s) != std::future_status::ready) std::abort();
  }
  return future.get();
}

const std::string* field(const Transaction::Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringASCIICase(key, name)) return &value;
  }
  return nullptr;
}

std::size_t headerBytes(const Transaction::Headers& headers) {
  std::size_t total = 0;
  for (const auto& [name, value] : headers) total += name.size() + value.size();
  return total;
}

// A loopback port nobody listens on.
int refusingPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  return ntohs(address.sin_port);
}

TEST_F(URLSessionTest, RecordsEachExchangeIntoTheActivityOfItsTask) {
  HTTPSServer server(certificates().loopback());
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
  HTTPSServer untrusted(certificates().selfSigned());
  HTTPSServer otherHost(certificates().wrongHost());
  HTTPSServer expired(certificates().expired());
  SilentServer silent(certificates().loopback());
  const std::string refused = "https://127.0.0.1:" + std::to_string(refusingPort()) + "/seen";

  struct Expected {
    std::string method;
    std::string urlEnd;
    long status = 0;       // 0: no answer came
    std::string body = {};   // the start of the reply's body
    std::string error = {};  // words the error must hold; empty: answered
    bool sent = true;      // the request went out
    bool reused = false;
  };
  struct Case {
    const char* name;
    std::string url;
    std::vector<Expected> transactions;
    std::chrono::milliseconds timeout = 5s;
    bool sameSession = false;  // as the case before, else a fresh one
  };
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
      {"refused", refused, {{"POST", "/seen", 0, "", "could not connect: Connection refused", false}}},
      {"untrusted certificate",
       untrusted.url("/seen"),
       {{"POST", "/seen", 0, "", "certificate verify failed", false}}},
      {"expired certificate",
       expired.url("/seen"),
       {{"POST", "/seen", 0, "", "certificate verify failed: certificate has expired", false}}},
      {"host name mismatch",
       otherHost.url("/seen"),
       {{"POST", "/seen", 0, "", "host name mismatch", false}}},
      {"no data", silent.url(), {{"POST", "/silent", 0, "", "no data for 0.3 s"}}, 300ms},
  };
  std::unique_ptr<URLSession> session;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    if (!testCase.sameSession) session = makeSession();
    URLRequest request = requestFor(testCase.url);
    request.httpMethod = "POST";
    request.httpBody = "payload";
    request.timeoutInterval = testCase.timeout;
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
      EXPECT_EQ(seen.responseBody.substr(0, expected.body.size()), expected.body);
      EXPECT_TRUE(seen.waitingFor.empty()) << seen.waitingFor;
      const bool last = index + 1 == task.transactions.size();
      if (expected.error.empty() || !last) {
        EXPECT_EQ(seen.error, "");
      } else {
        EXPECT_NE(seen.error.find(expected.error), std::string::npos) << seen.error;
      }
      EXPECT_EQ(seen.requestStart.has_value(), expected.sent);
      EXPECT_EQ(seen.responseStart.has_value(), expected.status != 0);
      if (!expected.sent) continue;
      EXPECT_EQ(seen.protocol, "HTTP/1.1");
      EXPECT_EQ(seen.remoteAddress, "127.0.0.1");
      EXPECT_EQ(seen.requestBody, expected.method == "POST" ? std::optional<std::string>("payload")
                                                              : std::nullopt);
      const std::string* agent = field(seen.requestHeaders, "User-Agent");
      ASSERT_NE(agent, nullptr);
      EXPECT_EQ(agent->rfind("RavelwickWake/", 0), 0u) << *agent;
      // Beside the program's fields, the ones curl writes itself: the
      // authority, what is accepted, and the body's length with a body.
      const std::string* host = field(seen.requestHeaders, "Host");
      ASSERT_NE(host, nullptr);
      EXPECT_NE(seen.url.find("://" + *host + "/"), std::string::npos) << *host;
      EXPECT_NE(field(seen.requestHeaders, "Accept"), nullptr);
      const std::string* length = field(seen.requestHeaders, "Content-Length");
      EXPECT_EQ(length ? std::optional<std::string>(*length) : std::nullopt,
                expected.method == "POST" ? std::optional<std::string>("7") : std::nullopt);
      EXPECT_EQ(seen.reusedConnection, expected.reused);
      EXPECT_EQ(seen.connectEnd.has_value(), !expected.reused);
      EXPECT_EQ(seen.secureConnectionEnd.has_value(), !expected.reused);
      // The moments come in the order the phases pass.
      std::vector<Transaction::TimePoint> moments{seen.fetchStart};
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

TEST_F(URLSessionTest, ARecordStaysWithinItsCapsWhateverIsSent) {
  HTTPSServer server(certificates().loopback());
  // 2 MiB without a length up front, so that the body starts to arrive.
  server.routes().Post("/huge", [](const httplib::Request&, httplib::Response& response) {
    for (int index = 0; index < 100; ++index) {
      response.set_header("X-Big-" + std::to_string(index), std::string(1000, 'h'));
    }
    response.set_chunked_content_provider(
        "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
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
  EXPECT_EQ(*field(seen.requestHeaders, "Content-Length"), std::to_string(64 * 1024));
  EXPECT_NE(field(seen.responseHeaders, "X-Big-0"), nullptr);
}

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
          firstSaw.set_value(Activity::current());
          // Made on the session's thread, for the same activity.
          raw->dataTaskWithRequest(requestFor(server.url("/second")), log.make(2))->resume();
        });
  }
  std::shared_ptr<URLSessionDataTask> outside = session->dataTaskWithRequest(
      requestFor(server.url("/outside")),
      [&](std::optional<std::string>, std::shared_ptr<const URLResponse>,
          std::optional<URLError>) { outsideSaw.set_value(Activity::current()); });
  first->resume();
  ASSERT_TRUE(log.waitFor(2));
  outside->resume();
  EXPECT_EQ(firstSaw.get_future().get(), activity);
  EXPECT_EQ(outsideSaw.get_future().get(), nullptr);
  const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
  ASSERT_EQ(tasks.size(), 2u);
  for (const URLSessionTaskMetrics& task : tasks) {
    EXPECT_TRUE(task.completed);
    ASSERT_EQ(task.transactions.size(), 1u);
    EXPECT_EQ(task.transactions[0].statusCode, 200);
  }
  EXPECT_TRUE(tasks[1].transactions[0].url.ends_with("/second"));
}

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
    const auto giveUp = std::chrono::steady_clock::now() + kCompletionWait;
    while (seen != testCase.waitingFor && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(10ms);
      const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_FALSE(tasks[0].completed);
      if (!tasks[0].transactions.empty()) seen = tasks[0].transactions.back().waitingFor;
    }
    EXPECT_EQ(seen, testCase.waitingFor);
    task->cancel();
    ASSERT_TRUE(log.waitFor());
    const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
    EXPECT_TRUE(tasks[0].completed);
    EXPECT_EQ(tasks[0].transactions.back().error, "cancelled while waiting for " + testCase.waitingFor);
    EXPECT_EQ(tasks[0].transactions.back().waitingFor, "");
  }
}

}  // namespace

namespace {

// Waits, within kCompletionWait, until `condition` holds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + kCompletionWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(URLSessionTest, TransfersWaitingForTheirOriginTimeOutByTheirIntervalNeverAttached) {
  // Transfers that hold an origin's room for a minute; then two more that
  // may wait only 300 ms. They time out waiting, while the first ones still
  // run, and were never attached: the server saw only the first ones.
  struct Case {
    const char* name;
    bool handshake;  // false: the server never finishes one
    int holding;     // transfers resumed first, with the default interval
  };
  const Case cases[] = {
      {"behind the origin's first connection, still in its handshake", false, 1},
      {"behind the origin's bound of attached transfers", true, 32},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    SilentServer server(certificates().loopback(), testCase.handshake);
    CompletionLog log;
    {
      std::unique_ptr<URLSession> session = makeSession();
      std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
      for (int index = 0; index < testCase.holding; ++index) {
        tasks.push_back(session->dataTaskWithRequest(requestFor(server.url()), log.make(-1)));
        tasks.back()->resume();
      }
      ASSERT_TRUE(eventually([&] { return server.acceptedConnections() == testCase.holding; }));
      for (int key : {1, 2}) {
        URLRequest request = requestFor(server.url());
        request.timeoutInterval = 300ms;
        tasks.push_back(session->dataTaskWithRequest(std::move(request), log.make(key)));
        tasks.back()->resume();
      }
      for (int key : {1, 2}) {
        std::optional<Reply> reply = log.waitFor(key);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error, URLError::timedOut);
      }
      EXPECT_EQ(log.count(-1), 0u);
      EXPECT_EQ(server.acceptedConnections(), testCase.holding);
    }
    EXPECT_EQ(log.count(-1), std::size_t(testCase.holding));
  }
}

TEST_F(URLSessionTest, AReturnedCancelWinsOverAnAnswerCompletingMeanwhile) {
  // The server answers only when told; the session is stopped right after
  // the call of curl that reads the answer, until the test's cancel has
  // returned. The completion must then report the cancel.
  std::promise<void> requestArrived;
  std::promise<void> answer;
  std::shared_future<void> answerNow = answer.get_future().share();
  std::atomic<bool> answered{false};
  RawTLSServer server(certificates().loopback(), [&](RawTLSConnection& connection) {
    if (!connection.handshake() || !connection.readRequest()) return;
    requestArrived.set_value();
    answerNow.wait_for(kCompletionWait);
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    answered = true;
    connection.sleepFor(10s);
  });
  std::promise<void> readTheAnswer;
  std::promise<void> cancelReturned;
  std::shared_future<void> cancelled = cancelReturned.get_future().share();
  std::atomic<bool> stopped{false};
  std::unique_ptr<URLSession> session = makeURLSessionWithMultiFaultForTesting(
      URLSessionConfiguration{{certificates().authorityFile()}}, [&](URLSessionMultiCall call) {
        if (call == URLSessionMultiCall::perform && answered && !stopped.exchange(true)) {
          readTheAnswer.set_value();
          cancelled.wait_for(kCompletionWait);
        }
        return int(CURLM_OK);
      });
  CompletionLog log;
  std::shared_ptr<URLSessionDataTask> task =
      session->dataTaskWithRequest(requestFor(rawURL(server, "/answer")), log.make());
  task->resume();
  ASSERT_EQ(requestArrived.get_future().wait_for(kCompletionWait), std::future_status::ready);
  answer.set_value();
  ASSERT_EQ(readTheAnswer.get_future().wait_for(kCompletionWait), std::future_status::ready);
  task->cancel();
  cancelReturned.set_value();
  std::optional<Reply> reply = log.waitFor();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, URLError::cancelled);
  EXPECT_FALSE(reply->response);
  EXPECT_FALSE(reply->data);
}

}  // namespace
