// An HTTPS wake server on 127.0.0.1 for tests, answering
// "<prefix>/api/v1/wake/seen" by prefix. Every request to that path is
// recorded, whatever its method, before it is answered; only POST is
// answered (unless the prefix's reply takes any method), other methods get
// 405, unknown prefixes 404. Answers may be held
// until the test releases them. Its own thread serves; destroying it
// releases held answers, stops the server and joins the thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/TestCertificates.h"

class WakeServer {
 public:
  // What the server answers under one path prefix.
  struct Reply {
    int status = 200;
    std::string body;
    // Hold the answer until the test releases it (or the server stops).
    bool held = false;
    // Sent as the answer's Location header when not empty, with "{port}"
    // replaced by the server's own port.
    std::string location{};
    // The answer's Content-Type, and further header fields.
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Answer every method as POST is answered, not only POST.
    bool anyMethod = false;
  };

  struct SeenRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
    // The Authorization field as it came, empty when none did.
    std::string authorization{};
  };

  // Throws std::runtime_error when the identity is unusable or no port is.
  WakeServer(const TestIdentity& identity, std::map<std::string, Reply> replies);
  ~WakeServer();

  WakeServer(const WakeServer&) = delete;
  WakeServer& operator=(const WakeServer&) = delete;

  // "https://127.0.0.1:PORT" followed by `prefix`.
  std::string origin(const std::string& prefix) const;

  // Lets every held answer go, now and from now on.
  void release();

  std::vector<SeenRequest> requestsFor(const std::string& prefix);
  // Requests to the seen path under any prefix so far.
  std::size_t requestCount();

  // True once a request for `prefix` has arrived, false after `timeout`.
  bool waitForRequest(const std::string& prefix, std::chrono::milliseconds timeout);
  // True once `count` requests (any prefix) have arrived, false after `timeout`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void answer(const std::string& prefix, httplib::Response& response);

  httplib::SSLServer server_;
  const std::map<std::string, Reply> replies_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenRequest> requests_;
  bool released_ = false;
  std::thread thread_;
};
