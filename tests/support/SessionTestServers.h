// Raw TLS servers on loopback for the session's tests, each answering in one
// fixed way: RecordingServer records every request and answers 200 "ok";
// SilentServer reads one request and never answers; TricklingServer answers
// one body byte per interval. Each serves until destroyed; header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/RawTLSServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/URLSessionTestFixture.h"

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

// A raw server that reads one request, tells the test, and then stays silent.
class SilentServer {
 public:
  explicit SilentServer(const TestIdentity& identity, bool handshake = true)
      : server_(identity, [this, handshake](RawTLSConnection& connection) {
          if (handshake && connection.handshake() && connection.readRequest() &&
              !signalled_.exchange(true)) {
            requestArrived_.set_value();
          }
          connection.sleepFor(std::chrono::seconds(60));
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
