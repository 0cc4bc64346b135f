// The endpoint's server, declared once for the two units that define it: the
// listener and its loop (EndpointListener.cpp) and each HTTP/2 connection
// (EndpointConnection.cpp). It owns the provider API's answers
// (PushAnswers), the TLS context and every connection. Internal to the
// endpoint: only its own units include it.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "phone/PushService/EndpointAnswers.h"
#include "phone/PushService/EndpointIdentity.h"
#include "phone/PushService/EventPoller.h"
#include "phone/PushService/OwnedDescriptor.h"
#include "phone/PushService/ProviderEndpoint.h"
#include "phone/PushService/SpareDescriptor.h"

namespace EndpointDetail {

using Clock = std::chrono::steady_clock;

// Streams a connection may reset itself: a burst, refilled at a rate.
inline constexpr double kPeerResetBurst = 100;

}  // namespace EndpointDetail

// The whole server: the listening socket, the connections and the turns that
// serve them, taken either by a thread of its own (run) or by the owner's
// loop (serveReady). Everything but `stopping_` and the wake descriptor is
// touched only on the thread that takes the turns.
class ProviderEndpoint::Server {
 public:
  using Clock = EndpointDetail::Clock;

  Server(ProviderEndpoint::Options options, OnAccepted onAccepted,
         PushService::DeviceIdentity device);

  ~Server() {
    stop();
    for (auto* list : {&quiet_, &known_, &dying_}) {
      for (auto& connection : *list) close(*connection);
      list->clear();
    }
    if (callbacks_) nghttp2_session_callbacks_del(callbacks_);
    if (sessionOptions_) nghttp2_option_del(sessionOptions_);
  }

  // The TLS context, the listening socket and what the sessions share;
  // false, with `error` set, when any cannot be had.
  bool open(std::string& error);
  // Starts a thread that takes every turn; false, with `error` set, when
  // none can be had.
  bool run(std::string& error) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& failure) {
      error = std::string("cannot start the endpoint's thread: ") + failure.what();
      return false;
    }
    return true;
  }
  // Readable while a turn has work: a connection, the listener or a
  // deadline (through the timer) is ready.
  int descriptor() const { return poller_.descriptor(); }
  // One turn without waiting, on the owner's thread; false once the server
  // has stopped (stop(), or its descriptor failed) and must not be polled.
  bool serveReady() {
    if (stopping_.load()) return false;
    if (turn(0)) return true;
    stop();
    return false;
  }
  void stop() {
    stopping_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof(one));
    // A second caller waits here until the first has joined the thread, or
    // has closed the connections itself when the owner's loop took the turns.
    std::call_once(joined_, [this] {
      if (thread_.joinable()) {
        thread_.join();
      } else {
        shutDown();
      }
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Stream {
    std::int32_t id = 0;
    PushService::PushRequest request;
    std::size_t headerBytes = 0;
    Clock::time_point deadline;
    bool requestComplete = false;
    bool answered = false;
    std::string responseBody;
    std::size_t responseOffset = 0;
  };

  struct Connection;
  using ConnectionList = std::list<std::unique_ptr<Connection>>;
  using Timers = std::multimap<Clock::time_point, Connection*>;

  struct Connection {
    OwnedDescriptor fd;
    SSL* ssl = nullptr;
    BIO* input = nullptr;   // Owned by `ssl`: bytes read from the socket.
    BIO* output = nullptr;  // Owned by `ssl`: bytes to write to it.
    nghttp2_session* session = nullptr;
    Server* server = nullptr;
    std::string pendingOutput;
    Clock::time_point handshakeDeadline;
    // When the last request began; the idle clock and the order in which
    // connections give way both read it.
    Clock::time_point lastRequest;
    bool prefaceReceived = false;
    // Some request carried a valid provider token.
    bool authenticated = false;
    int oversizedHeaderLists = 0;
    double peerResetAllowance = EndpointDetail::kPeerResetBurst;
    Clock::time_point peerResetsCountedAt;
    // Set once a GOAWAY is submitted or sent: no stream above it is served.
    std::optional<std::int32_t> goawayLastStreamId;
    // Set while bytes have arrived that completed no frame.
    std::optional<Clock::time_point> partialSince;
    bool frameCompleted = false;
    bool closing = false;  // Sends what is pending, then closes.
    // Set once the client sends nothing more (its side shut, or TLS
    // close_notify): nothing more is read, and what it is owed goes out
    // until then at the latest.
    std::optional<Clock::time_point> finishedBy;
    // Set once all is out and the sending side shut: what comes is dropped
    // until the client closes or this passes with everything sent taken by
    // the client, and at the latest until lingerLongest.
    std::optional<Clock::time_point> lingerUntil;
    Clock::time_point lingerLongest;
    bool dead = false;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams;
    // Which list holds it (the quiet, the known or the dying) and where.
    ConnectionList* home = nullptr;
    ConnectionList::iterator self;
    // Its entry in the timers, while it has a deadline.
    std::optional<Timers::iterator> timer;
    std::uint32_t watched = 0;  // The events it is polled for.
  };

  // The listener and its turns (EndpointListener.cpp).
  bool openListener(std::string& error);
  void loop();
  // Waits up to `timeoutMs` (-1: until something is ready), serves what is
  // ready and what is due; false when the wait itself failed.
  bool turn(int timeoutMs);
  // Arms the timer for the earliest deadline, when it is not armed sooner.
  void armTimer();
  // Tells every client the endpoint is going and closes the connections.
  void shutDown();
  void acceptConnections();
  bool makeRoomForDescriptor();
  void settle(Connection& connection);
  void markDead(Connection& connection);
  void reapDead();
  std::size_t live() const { return quiet_.size() + known_.size(); }
  void close(Connection& connection);
  void makeRoom();
  void saySlotsGaveWay();
  // Hands `line` to where the phone's lines go; nowhere without a sink.
  void say(std::string line) const {
    if (options_.say) options_.say(std::move(line));
  }
  // The connection has sent a valid token: it moves behind every connection
  // that has not.
  void authenticate(Connection& connection) {
    if (connection.authenticated) return;
    connection.authenticated = true;
    if (connection.dead) return;
    known_.splice(known_.end(), *connection.home, connection.self);
    connection.home = &known_;
  }

  // Each HTTP/2 connection: TLS in memory, the nghttp2 pump, deadlines,
  // abuse limits and GOAWAY (EndpointConnection.cpp).
  bool openSessions(std::string& error);
  void serve(Connection& connection, std::uint32_t events);
  void beginLinger(Connection& connection);
  void linger(Connection& connection);
  bool readSocket(Connection& connection);
  bool handshake(Connection& connection);
  bool startSession(Connection& connection);
  bool produce(Connection& connection);
  bool writeSocket(Connection& connection);
  void drainTLS(Connection& connection);
  void enforceDeadlines(Connection& connection, Clock::time_point now);
  std::optional<Clock::time_point> nextDeadline(const Connection& connection) const;
  // Frees the connection's HTTP/2 session, streams and TLS state.
  void releaseProtocol(Connection& connection);
  void goAway(Connection& connection, std::uint32_t code, std::string_view reason);
  void countPeerReset(Connection& connection);
  // Answers a request that is whole, or whose body is past the largest
  // payload, once; nothing above a GOAWAY's last stream.
  void answer(Connection& connection, Stream& stream);
  void respond(Connection& connection, Stream& stream, const PushAnswers::Answer& answer);

  static Stream* streamOf(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame*, void*);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame*, void*);
  static int onStreamClosed(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t readResponse(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                              nghttp2_data_source*, void*);

  const ProviderEndpoint::Options options_;
  PushAnswers answers_;
  std::unique_ptr<SSL_CTX, SSLContextDeleter> context_;
  nghttp2_session_callbacks* callbacks_ = nullptr;
  nghttp2_option* sessionOptions_ = nullptr;
  OwnedDescriptor listener_;
  OwnedDescriptor wake_;
  // A timerfd in the poller's set, readable once the earliest deadline has
  // come, so that the poller's descriptor alone says when a turn is due.
  OwnedDescriptor timer_;
  // What the timer is armed for; it may fire early (for a deadline since
  // cleared), never late.
  std::optional<Clock::time_point> timerArmedFor_;
  // TLS handshake steps still allowed in this turn (see kHandshakesPerTurn).
  int handshakesLeft_ = 0;
  EventPoller poller_;
  SpareDescriptor spare_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::once_flag joined_;
  // While accept fails for want of resources, the listener rests until then.
  std::optional<Clock::time_point> listenerRestsUntil_;
  // Live connections in the order they give way: those that never sent a
  // valid token, then the others, each by its last request, oldest first.
  ConnectionList quiet_;
  ConnectionList known_;
  // Closed this turn; freed at its end, once no event of it is pending.
  ConnectionList dying_;
  Timers timers_;
  // Lowered to what the descriptors allow once they run out.
  std::size_t slots_;
  bool descriptorLimitSaid_ = false;
  std::size_t closedSinceTrim_ = 0;
  std::size_t gaveWaySinceReport_ = 0;
  std::optional<Clock::time_point> slotsReportedAt_;
};
