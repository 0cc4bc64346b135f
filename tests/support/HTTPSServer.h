// A cpp-httplib HTTPS server on loopback for the session's tests: routes set
// by the test, a worker per connection, listening from construction until
// destroyed. Header-only; the including target builds cpp-httplib with TLS.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/TestCertificates.h"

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
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
