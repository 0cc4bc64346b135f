#include "phone/PushService/EndpointServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "phone/PushService/EndpointAddress.h"

namespace {

using Clock = EndpointDetail::Clock;

// Descriptors left for everything but connections (files, the extension's
// sockets, the listener) when slots are sized from the descriptor limit; at
// most half the limit, so that a low limit still leaves connections some.
constexpr std::size_t kDescriptorReserve = 64;
// The most slots, whatever the limit: what connections may cost in memory
// is bounded too (some 40 KB each once they have spoken).
constexpr std::size_t kMostConnections = 16384;
// Connections accepted in one turn of the loop, at most.
constexpr int kAcceptsPerTurn = 64;
// Connections the system may hold ready for accept.
constexpr int kListenBacklog = 128;
// How long the listener rests when accept fails for want of memory or
// descriptors and nothing can give way: polling again at once would spin.
constexpr std::chrono::milliseconds kListenerRest{100};
// TLS handshake steps (each read of a connection still shaking hands) one
// turn takes at most: a step that answers a ClientHello costs a key exchange
// and a signature, and a turn may share its thread with other work. The
// connections left over stay ready for the next turn.
constexpr int kHandshakesPerTurn = 4;
// Freed memory goes back to the system once this many connections have
// closed since it last did, or when the last one closes.
constexpr std::size_t kClosesBeforeTrim = 64;
// How often, at most, standard error hears that the slots ran out.
constexpr std::chrono::minutes kSlotReportInterval{1};
// The GOAWAY debug data the push service sends when it goes down.
constexpr std::string_view kShutdownGoaway = R"({"reason":"Shutdown"})";

}  // namespace

std::size_t ProviderEndpoint::slotsForDescriptorLimit(std::uint64_t free) {
  if (free >= kMostConnections + kDescriptorReserve) return kMostConnections;
  const auto descriptors = static_cast<std::size_t>(free);
  const std::size_t reserve = std::min(kDescriptorReserve, descriptors / 2);
  return std::max<std::size_t>(descriptors - reserve, 1);
}

namespace {

// Sized from the descriptors still free under the limit, once the endpoint's
// own are open: what the phone already holds (its standard streams, the
// launcher's sockets, its files) is no descriptor a connection may take, and
// the reserve stays free for what it opens later (an extension's sockets).
std::size_t slotsFromDescriptorLimit() {
  constexpr std::uint64_t kEnough = std::numeric_limits<std::uint64_t>::max();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return ProviderEndpoint::slotsForDescriptorLimit(kEnough);
  }
  const std::uint64_t most = ProviderEndpoint::slotsForDescriptorLimit(kEnough);
  // A limit twice the most slots leaves them all, whatever the phone holds.
  if (limit.rlim_cur >= 2 * most) return most;
  // Only numbers below the limit can be handed out; counting the ones taken
  // is bounded by the limit, which is small here.
  std::uint64_t open = 0;
  for (std::uint64_t fd = 0; fd < limit.rlim_cur; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0) ++open;
  }
  return ProviderEndpoint::slotsForDescriptorLimit(limit.rlim_cur - open);
}

std::uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

}  // namespace

ProviderEndpoint::Server::Server(ProviderEndpoint::Options options, OnAccepted onAccepted,
                                 PushService::DeviceIdentity device)
    : options_(std::move(options)),
      answers_(std::move(device), std::move(onAccepted), options_.onRefused),
      slots_(options_.maximumConnections) {}

bool ProviderEndpoint::Server::open(std::string& error) {
  context_ = makeServerContext(options_.certificateFile, options_.keyFile, error);
  return context_ && openListener(error) && openSessions(error);
}

bool ProviderEndpoint::Server::openListener(std::string& error) {
  const std::optional<SocketAddress> address =
      numericSocketAddress(options_.address, options_.port, error);
  if (!address) return false;
  listener_.reset(::socket(address->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int yes = 1;
  bool bound = listener_.valid();
  if (bound) {
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (address->family == AF_INET6) {
      setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    }
    bound = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address->storage),
                   address->length) == 0 &&
            ::listen(listener_.get(), kListenBacklog) == 0;
  }
  if (!bound) {
    error = "cannot listen on " + options_.address + " port " + std::to_string(options_.port) +
            ": " + std::strerror(errno);
    return false;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&local)->sin_port);

  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) {
    error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
    return false;
  }
  // The steady clock is the monotonic one, which the timer counts in.
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer_.valid()) {
    error = std::string("cannot make a timer descriptor: ") + std::strerror(errno);
    return false;
  }
  if (!poller_.open() || !poller_.add(wake_.get(), EPOLLIN, &wake_) ||
      !poller_.add(timer_.get(), EPOLLIN, &timer_) ||
      !poller_.add(listener_.get(), EPOLLIN, &listener_)) {
    error = std::string("cannot watch the endpoint's sockets: ") + std::strerror(errno);
    return false;
  }
  // Without a spare the endpoint still serves; out of descriptors with no
  // connection to give way, it rests its listener instead.
  spare_.take();
  if (options_.maximumConnections == 0) slots_ = slotsFromDescriptorLimit();

  return true;
}

void ProviderEndpoint::Server::loop() {
  while (!stopping_.load() && turn(-1)) {
  }
  shutDown();
}

bool ProviderEndpoint::Server::turn(int timeoutMs) {
  bool failed = false;
  const std::span<const epoll_event> events = poller_.wait(timeoutMs, failed);
  if (failed) {
    say(std::string("RavelwickWake: the push-service endpoint stops: cannot wait for its "
                    "sockets: ") +
        std::strerror(errno) + "\n");
    return false;
  }
  if (stopping_.load()) return true;

  Clock::time_point now = Clock::now();
  if (listenerRestsUntil_ && now >= *listenerRestsUntil_) {
    listenerRestsUntil_.reset();
    poller_.modify(listener_.get(), EPOLLIN, &listener_);
  }
  handshakesLeft_ = kHandshakesPerTurn;
  for (const epoll_event& event : events) {
    if (event.data.ptr == &wake_) continue;  // Only stop() writes it.
    if (event.data.ptr == &timer_) {
      std::uint64_t expirations = 0;
      (void)!::read(timer_.get(), &expirations, sizeof(expirations));
      timerArmedFor_.reset();
      continue;
    }
    if (event.data.ptr == &listener_) {
      acceptConnections();
      continue;
    }
    auto& connection = *static_cast<Connection*>(event.data.ptr);
    serve(connection, event.events);
    settle(connection);
  }
  // Only the connections whose deadline has come are looked at.
  now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Connection& connection = *timers_.begin()->second;
    timers_.erase(timers_.begin());
    connection.timer.reset();
    enforceDeadlines(connection, now);
    settle(connection);
  }
  reapDead();
  armTimer();
  return true;
}

void ProviderEndpoint::Server::armTimer() {
  std::optional<Clock::time_point> wakeAt = listenerRestsUntil_;
  if (!timers_.empty()) {
    wakeAt = wakeAt ? std::min(*wakeAt, timers_.begin()->first) : timers_.begin()->first;
  }
  // A timer armed sooner stays: it fires, finds nothing due, and is armed
  // again. So a deadline pushed back (the common case: each request moves a
  // connection's) costs no system call.
  if (!wakeAt || (timerArmedFor_ && *timerArmedFor_ <= *wakeAt)) return;
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt->time_since_epoch()).count();
  itimerspec when{};
  // Zero would disarm it; the monotonic clock is past zero anyway.
  const std::int64_t at = std::max<std::int64_t>(since, 1);
  when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr) == 0) {
    timerArmedFor_ = *wakeAt;
  }
}

void ProviderEndpoint::Server::shutDown() {
  // Every client is told the endpoint is going, and up to which stream it
  // served, in what the socket takes now; then the connections close.
  for (auto* list : {&quiet_, &known_}) {
    for (auto& connection : *list) {
      if (connection->session && !connection->lingerUntil) {
        goAway(*connection, NGHTTP2_NO_ERROR, kShutdownGoaway);
        if (produce(*connection)) writeSocket(*connection);
      }
      close(*connection);
    }
    list->clear();
  }
  for (auto& connection : dying_) close(*connection);
  dying_.clear();
  timers_.clear();
  // The listener goes too: nothing is accepted once the endpoint stopped,
  // and nothing is left ready in the set.
  if (listener_.valid()) poller_.remove(listener_.get());
  listener_.reset();
  nghttp2_session_callbacks_del(callbacks_);
  callbacks_ = nullptr;
}

void ProviderEndpoint::Server::acceptConnections() {
  // Bounded in attempts, not only in connections taken: a system out of
  // descriptors may take each one freed before the retry does.
  for (int attempt = 0; attempt < kAcceptsPerTurn; ++attempt) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        if (makeRoomForDescriptor()) continue;
        return;
      }
      // Out of memory: the pending connection stays queued, and polling for
      // it again at once would only spin.
      if (errno == ENOBUFS || errno == ENOMEM) {
        listenerRestsUntil_ = Clock::now() + kListenerRest;
        poller_.modify(listener_.get(), 0, &listener_);
      }
      return;
    }
    makeRoom();
    // Output is gathered per turn and written at once: waiting for the
    // client's acknowledgement before the next write would only delay a
    // reply (by a delayed acknowledgement's 40 ms).
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    auto connection = std::make_unique<Connection>();
    connection->fd.reset(fd);
    connection->server = this;
    connection->ssl = SSL_new(context_.get());
    connection->input = BIO_new(BIO_s_mem());
    connection->output = BIO_new(BIO_s_mem());
    if (!connection->ssl || !connection->input || !connection->output ||
        !poller_.add(fd, EPOLLIN, connection.get())) {
      if (!connection->ssl) {
        BIO_free(connection->input);
        BIO_free(connection->output);
      } else {
        SSL_set_bio(connection->ssl, connection->input, connection->output);
      }
      close(*connection);
      continue;
    }
    connection->watched = EPOLLIN;
    // An empty memory BIO means "try again", not end of input.
    BIO_set_mem_eof_return(connection->input, -1);
    SSL_set_bio(connection->ssl, connection->input, connection->output);
    // Idle connections keep no TLS record buffers.
    SSL_set_mode(connection->ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(connection->ssl);
    const Clock::time_point now = Clock::now();
    connection->handshakeDeadline = now + options_.handshakeTimeout;
    connection->lastRequest = now;
    connection->peerResetsCountedAt = now;
    Connection& added = *connection;
    quiet_.push_back(std::move(connection));
    added.home = &quiet_;
    added.self = std::prev(quiet_.end());
    settle(added);
  }
}

bool ProviderEndpoint::Server::makeRoomForDescriptor() {
  // Connections already given up hold descriptors until the turn ends: they
  // go first.
  bool freed = false;
  for (auto& connection : dying_) {
    freed = freed || connection->fd.valid();
    close(*connection);
  }
  if (freed) return true;
  if (!descriptorLimitSaid_) {
    descriptorLimitSaid_ = true;
    say("RavelwickWake: the push-service endpoint ran out of descriptors (limit " +
        std::to_string(descriptorLimit()) + ") with " + std::to_string(live()) +
        " connections; from now on it holds at most " +
        std::to_string(std::max<std::size_t>(live(), 1)) +
        ", and the one that has shown least gives way to each newcomer\n");
  }
  if (live() > 0) {
    // The newcomer takes the place of the connection that gives way now,
    // and so does every later one.
    slots_ = std::min(slots_, live());
    Connection& victim = quiet_.empty() ? *known_.front() : *quiet_.front();
    markDead(victim);
    close(victim);
    ++gaveWaySinceReport_;
    saySlotsGaveWay();
    return true;
  }
  // Nothing to give way: the spare's number takes the client, which is
  // closed at once rather than left waiting.
  if (spare_.held()) {
    spare_.release();
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare_.take();
    return fd >= 0;
  }
  listenerRestsUntil_ = Clock::now() + kListenerRest;
  poller_.modify(listener_.get(), 0, &listener_);
  return false;
}

void ProviderEndpoint::Server::settle(Connection& connection) {
  if (connection.dead) return;
  // A client that sends nothing more is read again only while lingering:
  // its ended input would otherwise be ready on every turn.
  const bool reading = !connection.finishedBy || connection.lingerUntil;
  const std::uint32_t wanted =
      (reading ? std::uint32_t{EPOLLIN} : 0u) |
      (!connection.lingerUntil && !connection.pendingOutput.empty() ? std::uint32_t{EPOLLOUT} : 0u);
  if (wanted != connection.watched) {
    if (!poller_.modify(connection.fd.get(), wanted, &connection)) {
      markDead(connection);
      return;
    }
    connection.watched = wanted;
  }
  const std::optional<Clock::time_point> deadline = nextDeadline(connection);
  if (connection.timer && deadline && (*connection.timer)->first == *deadline) return;
  if (connection.timer) timers_.erase(*connection.timer);
  connection.timer.reset();
  if (deadline) connection.timer = timers_.emplace(*deadline, &connection);
}

void ProviderEndpoint::Server::markDead(Connection& connection) {
  if (connection.dead) return;
  connection.dead = true;
  if (connection.timer) timers_.erase(*connection.timer);
  connection.timer.reset();
  dying_.splice(dying_.end(), *connection.home, connection.self);
  connection.home = &dying_;
}

void ProviderEndpoint::Server::reapDead() {
  if (dying_.empty()) return;
  closedSinceTrim_ += dying_.size();
  for (auto& connection : dying_) close(*connection);
  dying_.clear();
  // What the closed connections held goes back to the system, not only to
  // the allocator, in batches so that the cost stays small per connection.
  if (closedSinceTrim_ >= kClosesBeforeTrim || live() == 0) {
    ::malloc_trim(0);
    closedSinceTrim_ = 0;
  }
}

void ProviderEndpoint::Server::close(Connection& connection) {
  releaseProtocol(connection);
  // Taken out of the set before it closes: a copy of the descriptor in a
  // child forked meanwhile would keep it watched, and its events would name
  // a connection that is gone.
  if (connection.fd.valid()) poller_.remove(connection.fd.get());
  connection.fd.reset();
  ERR_clear_error();
}

void ProviderEndpoint::Server::makeRoom() {
  if (live() < slots_) return;
  // Never authenticated before authenticated; then idle longest: the front
  // of its list.
  markDead(quiet_.empty() ? *known_.front() : *quiet_.front());
  ++gaveWaySinceReport_;
  saySlotsGaveWay();
}

void ProviderEndpoint::Server::saySlotsGaveWay() {
  const Clock::time_point now = Clock::now();
  if (slotsReportedAt_ && now - *slotsReportedAt_ < kSlotReportInterval) return;
  say("RavelwickWake: the push-service endpoint's " + std::to_string(slots_) +
      " connection slots are all taken; " + std::to_string(gaveWaySinceReport_) +
      " connections gave way to newer ones\n");
  slotsReportedAt_ = now;
  gaveWaySinceReport_ = 0;
}
