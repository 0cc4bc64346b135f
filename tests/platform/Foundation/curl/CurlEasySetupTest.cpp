// The request as a transfer sends it: method, target, fields and body, the
// body limit, TLS verification, the URLs refused, redirects and reuse.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include "platform/Foundation/URLSession.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>

#include "tests/support/HTTPSServer.h"
#include "tests/support/SessionTestServers.h"
#include "tests/support/URLSessionTestFixture.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBodyLimit = 1 << 20;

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
  // Each request on a session of its own, then all of them in turn on one
  // session, whose transfers take over the easy handles and URLs of the
  // ones before: nothing of an earlier request may go out with a later one.
  std::unique_ptr<URLSession> shared = makeSession();
  for (const bool reused : {false, true})
    for (const Case& testCase : cases) {
      SCOPED_TRACE(testCase.name);
      SCOPED_TRACE(reused ? "on one session" : "on a session of its own");
      RecordingServer server(certificates().loopback());
      std::unique_ptr<URLSession> own = reused ? nullptr : makeSession();
      URLSession* session = reused ? shared.get() : own.get();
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
    // PEM text, as the extension's session receives the anchors.
    std::string anchors;
    bool succeeds;
  };
  const TestCertificates& material = certificates();
  auto pem = [](const std::string& file) {
    return trustingAnchorFiles({file}).additionalTrustAnchors;
  };
  const std::string authority = pem(material.authorityFile());
  const std::vector<Case> cases = {
      {"signed by a trusted authority", material.loopback(), authority, true},
      {"authority not trusted", material.loopback(), "", false},
      {"self-signed, untrusted", material.selfSigned(), authority, false},
      {"self-signed, trusted itself", material.selfSigned(),
       pem(material.selfSigned().certificateFile), true},
      {"expired", material.expired(), authority, false},
      {"issued for another host", material.wrongHost(), authority, false},
      {"anchor damaged", material.loopback(),
       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n", false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    HTTPSServer server(testCase.identity);
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("trusted", "text/plain");
    });
    URLSessionConfiguration configuration;
    configuration.additionalTrustAnchors = testCase.anchors;
    std::unique_ptr<URLSession> session = URLSession::make(std::move(configuration));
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

}  // namespace
