// A bare TLS server on a loopback address, for faults an HTTP server library
// cannot produce: silence, a trickle, a reset in the middle of a body. It
// listens on an ephemeral port and runs the test's handler on a thread of its
// own for each accepted connection; the handler decides what is read and
// written. Destroying the server stops accepting, unblocks every handler's
// pending read, write or sleep, and waits for all handlers to return.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/TestCertificates.h"

class RawTLSServer;

// One accepted TCP connection, handed to the handler before any TLS.
class RawTLSConnection {
 public:
  RawTLSConnection(const RawTLSConnection&) = delete;
  RawTLSConnection& operator=(const RawTLSConnection&) = delete;
  ~RawTLSConnection();

  // The server side of the TLS handshake; false when it fails.
  bool handshake();
  // One HTTP/1.1 request exactly as received: the head through the blank
  // line, then Content-Length bytes of body. Nothing on end of stream.
  std::optional<std::string> readRequest();
  bool write(std::string_view bytes);
  // Writes `bytes` to the socket itself, as a server that speaks no TLS.
  bool writePlain(std::string_view bytes);
  // Drops the connection with a TCP reset, without a TLS close_notify.
  void reset();
  // Sleeps for `duration`; returns false early when the server is stopping.
  bool sleepFor(std::chrono::milliseconds duration);

 private:
  friend class RawTLSServer;
  RawTLSConnection(RawTLSServer& server, int socket);

  RawTLSServer& server_;
  int socket_;
  SSL* tls_ = nullptr;
  bool open_ = true;
};

class RawTLSServer {
 public:
  using Handler = std::function<void(RawTLSConnection&)>;

  // Listens on `address` ("127.0.0.1" or "::1"); throws on failure.
  RawTLSServer(const TestIdentity& identity, Handler handler,
               const std::string& address = "127.0.0.1");
  ~RawTLSServer();
  RawTLSServer(const RawTLSServer&) = delete;
  RawTLSServer& operator=(const RawTLSServer&) = delete;

  int port() const { return port_; }
  int acceptedConnections() const { return accepted_.load(); }

 private:
  friend class RawTLSConnection;

  void acceptLoop();
  void serve(int socket);
  void forget(int socket);

  SSL_CTX* context_ = nullptr;
  Handler handler_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::set<int> openSockets_;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptThread_;
};
