#include "tests/support/RawTLSServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace {

void check(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("raw TLS server: ") + what);
}

// The position after the blank line that ends a request head, or npos.
std::size_t endOfHead(const std::string& bytes) {
  const std::size_t blank = bytes.find("\r\n\r\n");
  return blank == std::string::npos ? blank : blank + 4;
}

std::size_t contentLength(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t field = lower.find("\r\ncontent-length:");
  if (field == std::string::npos) return 0;
  return std::strtoul(lower.c_str() + field + 17, nullptr, 10);
}

}  // namespace

RawTLSConnection::RawTLSConnection(RawTLSServer& server, int socket)
    : server_(server), socket_(socket) {}

RawTLSConnection::~RawTLSConnection() {
  if (tls_) {
    if (open_) SSL_shutdown(tls_);
    SSL_free(tls_);
  }
  if (open_) {
    server_.forget(socket_);
    close(socket_);
  }
}

bool RawTLSConnection::handshake() {
  tls_ = SSL_new(server_.context_);
  if (!tls_) return false;
  SSL_set_fd(tls_, socket_);
  return SSL_accept(tls_) == 1;
}

std::optional<std::string> RawTLSConnection::readRequest() {
  if (!tls_) return std::nullopt;
  std::string received;
  char buffer[16384];
  for (;;) {
    const std::size_t head = endOfHead(received);
    if (head != std::string::npos &&
        received.size() >= head + contentLength(std::string_view(received).substr(0, head))) {
      return received;
    }
    const int count = SSL_read(tls_, buffer, sizeof buffer);
    if (count <= 0) return std::nullopt;
    received.append(buffer, std::size_t(count));
  }
}

bool RawTLSConnection::write(std::string_view bytes) {
  if (!tls_ || !open_) return false;
  while (!bytes.empty()) {
    const int count = SSL_write(tls_, bytes.data(), int(bytes.size()));
    if (count <= 0) return false;
    bytes.remove_prefix(std::size_t(count));
  }
  return true;
}

bool RawTLSConnection::writePlain(std::string_view bytes) {
  if (!open_) return false;
  while (!bytes.empty()) {
    const ssize_t count = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count <= 0) return false;
    bytes.remove_prefix(std::size_t(count));
  }
  return true;
}

void RawTLSConnection::reset() {
  if (!open_) return;
  linger abort{1, 0};
  setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  server_.forget(socket_);
  close(socket_);
  open_ = false;
}

bool RawTLSConnection::sleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(server_.mutex_);
  return !server_.stopped_.wait_for(lock, duration, [this] { return server_.stopping_; });
}

RawTLSServer::RawTLSServer(const TestIdentity& identity, Handler handler,
                           const std::string& address)
    : handler_(std::move(handler)) {
  // A peer that goes away must not kill the test process on the next write.
  std::signal(SIGPIPE, SIG_IGN);
  context_ = SSL_CTX_new(TLS_server_method());
  check(context_ != nullptr, "context");
  check(SSL_CTX_use_certificate_chain_file(context_, identity.certificateFile.c_str()) == 1,
        "certificate");
  check(
      SSL_CTX_use_PrivateKey_file(context_, identity.privateKeyFile.c_str(), SSL_FILETYPE_PEM) == 1,
      "private key");

  const bool version6 = address.find(':') != std::string::npos;
  listener_ = socket(version6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_ >= 0, "socket");
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (version6) {
    auto* ip = reinterpret_cast<sockaddr_in6*>(&storage);
    ip->sin6_family = AF_INET6;
    check(inet_pton(AF_INET6, address.c_str(), &ip->sin6_addr) == 1, "address");
    length = sizeof *ip;
  } else {
    auto* ip = reinterpret_cast<sockaddr_in*>(&storage);
    ip->sin_family = AF_INET;
    check(inet_pton(AF_INET, address.c_str(), &ip->sin_addr) == 1, "address");
    length = sizeof *ip;
  }
  check(bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) == 0, "bind");
  check(listen(listener_, 64) == 0, "listen");
  check(getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length) == 0, "getsockname");
  port_ = ntohs(version6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  check(pipe2(stopPipe_, O_CLOEXEC) == 0, "pipe");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawTLSServer::~RawTLSServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Unblocks handlers waiting in a read or a write.
    for (int socket : openSockets_) shutdown(socket, SHUT_RDWR);
  }
  stopped_.notify_all();
  const char stop = 's';
  (void)!::write(stopPipe_[1], &stop, 1);
  acceptThread_.join();
  for (std::thread& thread : connectionThreads_) thread.join();
  close(listener_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  SSL_CTX_free(context_);
}

void RawTLSServer::acceptLoop() {
  for (;;) {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(waiting, 2, -1) < 0) continue;
    if (waiting[1].revents) return;
    const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    accepted_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(socket);
      return;
    }
    openSockets_.insert(socket);
    connectionThreads_.emplace_back([this, socket] { serve(socket); });
  }
}

void RawTLSServer::serve(int socket) {
  RawTLSConnection connection(*this, socket);
  handler_(connection);
}

void RawTLSServer::forget(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  openSockets_.erase(socket);
}
