// The endpoint's public face: start() refuses what it cannot serve, stop()
// tells every client first, and an endpoint made with open() is served by
// its owner's loop as by its own thread, a few handshakes a turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "phone/PushService/ProviderEndpoint.h"
#include "tests/phone/PushService/EndpointFixture.h"
#include "tests/phone/PushService/RawClient.h"

namespace {

using PushService::AcceptedPush;

TEST_F(ProviderEndpointTest, StopsWithARequestHalfway) {
  RawClient slow(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(slow.ready());
  slow.openStream(goodFields());
  ASSERT_TRUE(slow.pumpUntil([&] { return slow.settingsReceived; }));
  endpoint_->stop();
  endpoint_->stop();
  EXPECT_TRUE(slow.pumpUntil([&] { return slow.closed; }));
  // Told first, as the push service tells its clients when it goes down.
  ASSERT_TRUE(slow.goaway.has_value());
  EXPECT_EQ(slow.goawayCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(*slow.goaway, R"({"reason":"Shutdown"})");
}

TEST_F(ProviderEndpointTest, StartFailsWithAReason) {
  const auto accept = [](AcceptedPush) { return true; };
  using Edit = std::function<void(ProviderEndpoint::Options&)>;
  const Edit edits[] = {
      [](ProviderEndpoint::Options& o) { o.certificateFile = "/nonexistent.pem"; },
      [](ProviderEndpoint::Options& o) { o.keyFile = o.certificateFile; },
      [](ProviderEndpoint::Options& o) { o.providerKeyFile = o.certificateFile; },
      [](ProviderEndpoint::Options& o) { o.deviceToken = "not hex"; },
      [](ProviderEndpoint::Options& o) { o.topic.clear(); },
      [](ProviderEndpoint::Options& o) { o.address = "localhost"; },
      [this](ProviderEndpoint::Options& o) { o.port = endpoint_->port(); },
  };
  for (const Edit& edit : edits) {
    ProviderEndpoint::Options bad = options();
    edit(bad);
    std::string error;
    EXPECT_FALSE(ProviderEndpoint::start(bad, accept, error));
    EXPECT_FALSE(error.empty());
  }
}

// An endpoint made with open(), served as the phone's loop serves it: by a
// thread that polls nothing of the endpoint's but its descriptor, with no
// timeout of its own, and that stops and destroys it.
class OwnersLoop {
 public:
  explicit OwnersLoop(std::unique_ptr<ProviderEndpoint> endpoint)
      : endpoint_(std::move(endpoint)),
        port_(endpoint_->port()),
        quit_(::eventfd(0, EFD_CLOEXEC)),
        thread_([this] { run(); }) {}
  ~OwnersLoop() { quit(); }
  OwnersLoop(const OwnersLoop&) = delete;
  OwnersLoop& operator=(const OwnersLoop&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops the endpoint on the loop's thread and waits for the loop to end.
  void quit() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(quit_, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    thread_.join();
    ::close(quit_);
  }
  // serveReady answered false before the loop was told to quit.
  bool endedByItself() const { return endedByItself_.load(); }

 private:
  void run() {
    for (;;) {
      pollfd waits[2] = {{endpoint_->descriptor(), POLLIN, 0}, {quit_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) break;
      if (waits[0].revents != 0 && !endpoint_->serveReady()) {
        endedByItself_.store(true);
        break;
      }
    }
    endpoint_->stop();
    EXPECT_FALSE(endpoint_->serveReady());
    endpoint_.reset();
  }

  std::unique_ptr<ProviderEndpoint> endpoint_;
  const std::uint16_t port_;
  const int quit_;
  std::atomic<bool> endedByItself_{false};
  std::thread thread_;
};

TEST_F(ProviderEndpointTest, ServedByItsOwnersLoopItAnswersKeepsItsDeadlinesAndTellsItsClients) {
  std::string error;
  auto opened = ProviderEndpoint::open(
      options(), [this](AcceptedPush push) { return phone_.take(std::move(push)); }, error);
  ASSERT_TRUE(opened) << error;
  OwnersLoop loop(std::move(opened));
  // The handshake's deadline comes with nothing but the descriptor polled.
  SilentSocket silent(loop.port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_EQ(Client("127.0.0.1", loop.port(), certificates_.authorityFile()).send(good()).status,
            200);
  EXPECT_EQ(phone_.pushes().size(), 1u);
  RawClient waiting(loop.port(), certificates_.authorityFile());
  ASSERT_TRUE(waiting.ready());
  waiting.openStream(goodFields());
  ASSERT_TRUE(waiting.pumpUntil([&] { return waiting.settingsReceived; }));
  loop.quit();
  EXPECT_FALSE(loop.endedByItself());
  EXPECT_TRUE(waiting.pumpUntil([&] { return waiting.closed; }));
  ASSERT_TRUE(waiting.goaway.has_value());
  EXPECT_EQ(*waiting.goaway, R"({"reason":"Shutdown"})");
}

// A TLS client on a non-blocking socket whose ClientHello is out: it waits
// for the server's first flight, which it never reads.
class HalfwayHandshake {
 public:
  HalfwayHandshake(SSL_CTX* context, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    const int result = SSL_connect(ssl_);
    helloSent_ = result < 0 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
  }
  ~HalfwayHandshake() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  HalfwayHandshake(const HalfwayHandshake&) = delete;
  HalfwayHandshake& operator=(const HalfwayHandshake&) = delete;
  bool helloSent() const { return helloSent_; }
  // The server has answered (asked without waiting: on loopback its answer
  // is here once its send returned).
  bool answered() const {
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool helloSent_ = false;
};

TEST_F(ProviderEndpointTest, ATurnOfItsOwnersLoopTakesAFewHandshakesAndLeavesTheRestReady) {
  // Answering a ClientHello costs a key exchange and a signature on the
  // owner's loop: each turn answers at most four, and the others wait, still
  // ready, for the next turns.
  std::string error;
  std::unique_ptr<ProviderEndpoint> endpoint = ProviderEndpoint::open(
      options(), [](AcceptedPush) { return true; }, error);
  ASSERT_TRUE(endpoint) << error;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
  std::vector<std::unique_ptr<HalfwayHandshake>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<HalfwayHandshake>(context.get(), endpoint->port()));
    ASSERT_TRUE(clients.back()->helloSent());
  }
  const auto answered = [&] {
    std::size_t count = 0;
    for (const auto& client : clients) count += client->answered() ? 1 : 0;
    return count;
  };
  const auto readable = [&] {
    pollfd ready{endpoint->descriptor(), POLLIN, 0};
    return ::poll(&ready, 1, 5'000) == 1;
  };
  // The first turn accepts them all; each later one answers four.
  ASSERT_TRUE(readable());
  ASSERT_TRUE(endpoint->serveReady());
  EXPECT_EQ(answered(), 0u);
  for (const std::size_t expected : {4u, 8u, 10u}) {
    ASSERT_TRUE(readable());
    ASSERT_TRUE(endpoint->serveReady());
    EXPECT_EQ(answered(), expected);
  }
  endpoint->stop();
  EXPECT_FALSE(endpoint->serveReady());
}

}  // namespace
