#include "phone/PushService/ProviderEndpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "phone/PushService/EventPoller.h"
#include "phone/PushService/OwnedDescriptor.h"
#include "phone/PushService/SpareDescriptor.h"

namespace {

using Clock = std::chrono::steady_clock;

// The largest body kept of a request: one byte more than any payload may
// have, so that an oversized payload is known as such without keeping it.
constexpr std::size_t kBodyLimit = PushService::kMaximumVoIPPayloadSize + 1;
// Encrypted output waiting for the socket beyond which no more frames are
// produced until the peer reads.
constexpr std::size_t kOutputHighWater = 64 * 1024;
// Bytes read from one connection per turn of the loop: connections take
// turns, so that none works long while others wait.
constexpr std::size_t kReadBudget = 16 * 1024;
// Descriptors left for everything but connections (files, the extension's
// sockets, the listener) when slots are sized from the descriptor limit; at
// most half the limit, so that a low limit still leaves connections some.
constexpr std::size_t kDescriptorReserve = 64;
// The most slots, whatever the limit: what connections may cost in memory
// is bounded too (some 40 KB each once they have spoken).
constexpr std::size_t kMostConnections = 16384;
// Connections accepted in one turn of the loop, at most.
constexpr int kAcceptsPerTurn = 64;
// After a GOAWAY or the last reply of a closing connection is out, what the
// client still sends is read and dropped for this long, so that closing
// does not reset the connection before the client has read the reply.
constexpr std::chrono::milliseconds kLingerTime{2'000};
// Freed memory goes back to the system once this many connections have
// closed since it last did, or when the last one closes.
constexpr std::size_t kClosesBeforeTrim = 64;
// nghttp2's own limit on the client's stream resets, set out of reach: the
// endpoint's own limit (which spares a reset after the reply) decides, and
// sends its GOAWAY from where it knows the last stream it serves.
constexpr std::uint64_t kLibraryResetBurst = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLibraryResetRate = 0;
// Streams a connection may have reset for oversized header lists before it
// is sent away.
constexpr int kOversizedHeaderListsAllowed = 4;
// Streams a connection may reset itself: a burst, refilled at a rate.
constexpr double kPeerResetBurst = 100;
constexpr double kPeerResetsPerSecond = 20;
// Collapse ids remembered, with the apns-id last accepted under each.
constexpr std::size_t kCollapseIdsRemembered = 1024;
// How often, at most, standard error hears that the slots ran out.
constexpr std::chrono::minutes kSlotReportInterval{1};

constexpr std::string_view kIdleTimeoutGoaway = R"({"reason":"IdleTimeout"})";
constexpr std::string_view kShutdownGoaway = R"({"reason":"Shutdown"})";
constexpr std::string_view kTooManyRequests = "TooManyRequests";

struct SSLContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// What is wrong with a file OpenSSL just failed to load, after its name:
// the usual causes in words with what to do (`block` is the PEM block it
// must hold, `conversion` the command that turns DER into it), else
// OpenSSL's reason in words or the system's. Empties the error queue.
std::string loadFailure(std::string_view block, std::string_view conversion) {
  unsigned long first = 0;
  bool noPEM = false;
  bool encrypted = false;
  while (const unsigned long code = ERR_get_error()) {
    if (first == 0) first = code;
    const int library = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    noPEM |= (library == ERR_LIB_PEM && reason == PEM_R_NO_START_LINE) ||
             (library == ERR_LIB_OSSL_DECODER && reason == ERR_R_UNSUPPORTED);
    encrypted |= library == ERR_LIB_PEM && reason == PEM_R_BAD_PASSWORD_READ;
  }
  if (encrypted) {
    return "is encrypted: give it decrypted (openssl pkey -in FILE -out PLAIN)";
  }
  if (noPEM) {
    return "holds no " + std::string(block) + " in PEM (a -----BEGIN " + std::string(block) +
           "----- block; DER converts with '" + std::string(conversion) + "')";
  }
  if (first == 0) return "cannot be used";
  if (ERR_SYSTEM_ERROR(first)) {
    return std::string("cannot be read: ") + std::strerror(static_cast<int>(ERR_GET_REASON(first)));
  }
  const char* words = ERR_reason_error_string(first);
  return std::string("cannot be used: ") +
         (words != nullptr ? words : "error " + std::to_string(ERR_GET_REASON(first)));
}

std::string openSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* words = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return std::string(what) + ": " + (words != nullptr ? words : "no reason given");
}

// `time` as "2026-01-31 12:00:00 UTC".
std::string utcText(const ASN1_TIME* time) {
  std::tm parts{};
  char text[32] = "an unreadable date";
  if (ASN1_TIME_to_tm(time, &parts) == 1) std::strftime(text, sizeof text, "%F %T UTC", &parts);
  return text;
}

// Never asks for a pass phrase: an encrypted key is refused, not prompted for.
int noPassphrase(char*, int, int, void*) { return -1; }

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Puts the certificate chain and its private key from `options` into
// `context`: a certificate valid now, and the key that belongs to it. False,
// with `error` saying which file is wrong, how, and what to give instead.
bool useIdentity(SSL_CTX* context, const ProviderEndpoint::Options& options, std::string& error) {
  const std::string certificate = "the certificate '" + options.certificateFile + "'";
  const std::string key = "the key '" + options.keyFile + "'";
  if (SSL_CTX_use_certificate_chain_file(context, options.certificateFile.c_str()) != 1) {
    error = certificate + " " + loadFailure("CERTIFICATE", "openssl x509 -inform DER");
    return false;
  }
  X509* leaf = SSL_CTX_get0_certificate(context);
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
    error = certificate + " is not valid until " + utcText(X509_get0_notBefore(leaf)) +
            ": give one valid now";
    return false;
  }
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    error =
        certificate + " expired on " + utcText(X509_get0_notAfter(leaf)) + ": give one valid now";
    return false;
  }
  std::unique_ptr<BIO, BIODeleter> file(BIO_new_file(options.keyFile.c_str(), "r"));
  std::unique_ptr<EVP_PKEY, PKeyDeleter> privateKey(
      file ? PEM_read_bio_PrivateKey(file.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!privateKey) {
    error = key + " " + loadFailure("PRIVATE KEY", "openssl pkey -inform DER");
    return false;
  }
  if (X509_check_private_key(leaf, privateKey.get()) != 1) {
    ERR_clear_error();
    const EVP_PKEY* publicKey = X509_get0_pubkey(leaf);
    error = key + " (" + EVP_PKEY_get0_type_name(privateKey.get()) + ") does not match " +
            certificate + " (" +
            (publicKey != nullptr ? EVP_PKEY_get0_type_name(publicKey) : "no key") +
            "): give the key the certificate was made for";
    return false;
  }
  if (SSL_CTX_use_PrivateKey(context, privateKey.get()) != 1) {
    error = key + " " + loadFailure("PRIVATE KEY", "openssl pkey -inform DER");
    return false;
  }
  return true;
}

// Selects "h2" and nothing else: a client that cannot speak HTTP/2 fails the
// handshake with no_application_protocol.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  for (unsigned int i = 0; i < inLength;) {
    const unsigned int length = in[i];
    if (i + 1 + length > inLength) break;
    if (length == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outLength = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

bool isHexText(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::size_t ProviderEndpoint::slotsForDescriptorLimit(std::uint64_t limit) {
  if (limit >= kMostConnections + kDescriptorReserve) return kMostConnections;
  const auto descriptors = static_cast<std::size_t>(limit);
  const std::size_t reserve = std::min(kDescriptorReserve, descriptors / 2);
  return std::max<std::size_t>(descriptors - reserve, 1);
}

namespace {

std::size_t slotsFromDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return ProviderEndpoint::slotsForDescriptorLimit(std::numeric_limits<std::uint64_t>::max());
  }
  return ProviderEndpoint::slotsForDescriptorLimit(limit.rlim_cur);
}

std::uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// The whole server: the listening socket, the connections and the loop that
// serves them. Everything but `stopping_` and the wake descriptor is touched
// only on the loop's thread once it runs.
class ProviderEndpoint::Server {
 public:
  Server(ProviderEndpoint::Options options, OnAccepted onAccepted,
         PushService::DeviceIdentity device)
      : options_(std::move(options)),
        onAccepted_(std::move(onAccepted)),
        device_(std::move(device)),
        slots_(options_.maximumConnections ? options_.maximumConnections
                                           : slotsFromDescriptorLimit()) {}

  ~Server() {
    stop();
    for (auto* list : {&quiet_, &known_, &dying_}) {
      for (auto& connection : *list) close(*connection);
      list->clear();
    }
    if (callbacks_) nghttp2_session_callbacks_del(callbacks_);
    if (sessionOptions_) nghttp2_option_del(sessionOptions_);
  }

  bool open(std::string& error);
  // Starts the loop's thread; false, with `error` set, when none can be had.
  bool run(std::string& error) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& failure) {
      error = std::string("cannot start the endpoint's thread: ") + failure.what();
      return false;
    }
    return true;
  }
  void stop() {
    stopping_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof(one));
    // A second caller waits here until the first has joined the thread.
    std::call_once(joined_, [this] {
      if (thread_.joinable()) thread_.join();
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
    Clock::time_point lastFrame;
    // When the last request began; the idle clock and the order in which
    // connections give way both read it.
    Clock::time_point lastRequest;
    bool prefaceReceived = false;
    // Some request carried a valid provider token.
    bool authenticated = false;
    int oversizedHeaderLists = 0;
    double peerResetAllowance = kPeerResetBurst;
    Clock::time_point peerResetsCountedAt;
    // Set once a GOAWAY is submitted or sent: no stream above it is served.
    std::optional<std::int32_t> goawayLastStreamId;
    // Set while bytes have arrived that completed no frame.
    std::optional<Clock::time_point> partialSince;
    bool frameCompleted = false;
    bool closing = false;  // Sends what is pending, then closes.
    // Set once all is out and the sending side shut: what comes is dropped
    // until the client closes or this passes.
    std::optional<Clock::time_point> lingerUntil;
    bool dead = false;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams;
    // Which list holds it (the quiet, the known or the dying) and where.
    ConnectionList* home = nullptr;
    ConnectionList::iterator self;
    // Its entry in the timers, while it has a deadline.
    std::optional<Timers::iterator> timer;
    std::uint32_t watched = 0;  // The events it is polled for.
  };

  void loop();
  void acceptConnections();
  bool makeRoomForDescriptor();
  void serve(Connection& connection, std::uint32_t events);
  void settle(Connection& connection);
  void markDead(Connection& connection);
  void reapDead();
  void beginLinger(Connection& connection);
  void linger(Connection& connection);
  std::size_t live() const { return quiet_.size() + known_.size(); }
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
  void close(Connection& connection);
  void makeRoom();
  void saySlotsGaveWay();
  // Hands `line` to where the phone's lines go; nowhere without a sink.
  void say(std::string line) const {
    if (options_.say) options_.say(std::move(line));
  }
  void goAway(Connection& connection, std::uint32_t code, std::string_view reason);
  void countPeerReset(Connection& connection);

  void answer(Connection& connection, Stream& stream);
  // The connection has sent a valid token: it moves behind every connection
  // that has not.
  void authenticate(Connection& connection) {
    if (connection.authenticated) return;
    connection.authenticated = true;
    if (connection.dead) return;
    known_.splice(known_.end(), *connection.home, connection.self);
    connection.home = &known_;
  }
  void respond(Connection& connection, Stream& stream, int status, const std::string& apnsId,
               std::string body);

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
  const OnAccepted onAccepted_;
  const PushService::DeviceIdentity device_;
  std::unique_ptr<SSL_CTX, SSLContextDeleter> context_;
  nghttp2_session_callbacks* callbacks_ = nullptr;
  nghttp2_option* sessionOptions_ = nullptr;
  OwnedDescriptor listener_;
  OwnedDescriptor wake_;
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
  ProviderToken::UpdateLimit tokenUpdates_;
  ProviderToken::VerifiedToken lastVerifiedToken_;
  // The apns-id last accepted under each collapse id, oldest first.
  std::map<std::string, std::string> collapsed_;
  std::deque<std::string> collapseOrder_;
  std::size_t gaveWaySinceReport_ = 0;
  std::optional<Clock::time_point> slotsReportedAt_;
};

bool ProviderEndpoint::Server::open(std::string& error) {
  context_.reset(SSL_CTX_new(TLS_server_method()));
  if (!context_) {
    error = openSSLError("cannot make a TLS context");
    return false;
  }
  SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(context_.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                          SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(context_.get(), selectALPN, nullptr);
  if (!useIdentity(context_.get(), options_, error)) return false;

  std::string address = options_.address;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options_.port);
  if (const int status = getaddrinfo(address.c_str(), service.c_str(), &hints, &found)) {
    error = "not a numeric address: " + options_.address + " (" + gai_strerror(status) + ")";
    return false;
  }
  listener_.reset(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int yes = 1;
  bool bound = listener_.valid();
  if (bound) {
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (found->ai_family == AF_INET6) {
      setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    }
    bound = ::bind(listener_.get(), found->ai_addr, found->ai_addrlen) == 0 &&
            ::listen(listener_.get(), 128) == 0;
  }
  freeaddrinfo(found);
  if (!bound) {
    error =
        "cannot listen on " + options_.address + " port " + service + ": " + std::strerror(errno);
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
  if (!poller_.open() || !poller_.add(wake_.get(), EPOLLIN, &wake_) ||
      !poller_.add(listener_.get(), EPOLLIN, &listener_)) {
    error = std::string("cannot watch the endpoint's sockets: ") + std::strerror(errno);
    return false;
  }
  // Without a spare the endpoint still serves; out of descriptors with no
  // connection to give way, it rests its listener instead.
  spare_.take();

  if (nghttp2_session_callbacks_new(&callbacks_) != 0 ||
      nghttp2_option_new(&sessionOptions_) != 0) {
    error = "cannot make the HTTP/2 session's callbacks: out of memory";
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks_, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks_, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, onFrameReceived);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks_, onFrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, onStreamClosed);
  // nghttp2 queues the GOAWAY of its reset limit without a word and keeps
  // taking streams until it is sent; the endpoint's own limit replaces it.
  nghttp2_option_set_stream_reset_rate_limit(sessionOptions_, kLibraryResetBurst,
                                             kLibraryResetRate);
  return true;
}

void ProviderEndpoint::Server::loop() {
  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    if (listenerRestsUntil_ && now >= *listenerRestsUntil_) {
      listenerRestsUntil_.reset();
      poller_.modify(listener_.get(), EPOLLIN, &listener_);
    }
    std::optional<Clock::time_point> wakeAt = listenerRestsUntil_;
    if (!timers_.empty()) {
      wakeAt = wakeAt ? std::min(*wakeAt, timers_.begin()->first) : timers_.begin()->first;
    }
    int timeout = -1;
    if (wakeAt) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
    }
    bool failed = false;
    const std::span<const epoll_event> events = poller_.wait(timeout, failed);
    if (failed) {
      say(std::string("RavelwickWake: the push-service endpoint stops: cannot wait for its "
                      "sockets: ") +
          std::strerror(errno) + "\n");
      break;
    }
    if (stopping_.load()) break;

    for (const epoll_event& event : events) {
      if (event.data.ptr == &wake_) continue;  // Only stop() writes it.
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
  }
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
        listenerRestsUntil_ = Clock::now() + std::chrono::milliseconds(100);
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
    connection->lastFrame = now;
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
  listenerRestsUntil_ = Clock::now() + std::chrono::milliseconds(100);
  poller_.modify(listener_.get(), 0, &listener_);
  return false;
}

void ProviderEndpoint::Server::serve(Connection& connection, std::uint32_t events) {
  if (connection.dead) return;
  if (connection.lingerUntil) {
    linger(connection);
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
    if (!readSocket(connection)) {
      markDead(connection);
      return;
    }
  }
  if (!produce(connection) || !writeSocket(connection)) markDead(connection);
}

void ProviderEndpoint::Server::settle(Connection& connection) {
  if (connection.dead) return;
  const std::uint32_t wanted =
      EPOLLIN |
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

void ProviderEndpoint::Server::beginLinger(Connection& connection) {
  ::shutdown(connection.fd.get(), SHUT_WR);
  connection.lingerUntil = Clock::now() + kLingerTime;
  // Nothing more is served: the session and TLS state go now.
  releaseProtocol(connection);
}

void ProviderEndpoint::Server::linger(Connection& connection) {
  char buffer[4096];
  for (std::size_t total = 0; total < kReadBudget;) {
    const ssize_t received = ::recv(connection.fd.get(), buffer, sizeof(buffer), 0);
    if (received > 0) {
      total += static_cast<std::size_t>(received);
      continue;
    }
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    markDead(connection);  // The client closed too, or the connection failed.
    return;
  }
}

bool ProviderEndpoint::Server::readSocket(Connection& connection) {
  char buffer[16 * 1024];
  std::size_t total = 0;
  bool peerClosed = false;
  while (total < kReadBudget) {
    const ssize_t received = ::recv(connection.fd.get(), buffer, sizeof(buffer), 0);
    if (received > 0) {
      BIO_write(connection.input, buffer, static_cast<int>(received));
      total += static_cast<std::size_t>(received);
      continue;
    }
    if (received == 0) {
      peerClosed = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
    break;
  }

  if (!connection.session) {
    if (!handshake(connection)) return false;
  }
  if (connection.session) {
    connection.frameCompleted = false;
    unsigned char plain[16 * 1024];
    for (;;) {
      const int length = SSL_read(connection.ssl, plain, sizeof(plain));
      if (length <= 0) {
        const int error = SSL_get_error(connection.ssl, length);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) break;
        return false;  // close_notify, or a TLS failure.
      }
      const ssize_t consumed =
          nghttp2_session_mem_recv(connection.session, plain, static_cast<std::size_t>(length));
      if (consumed < 0) return false;
    }
    if (connection.frameCompleted) {
      connection.partialSince.reset();
    } else if (total > 0 && !connection.partialSince) {
      connection.partialSince = Clock::now();
    }
  }
  return !peerClosed;
}

bool ProviderEndpoint::Server::handshake(Connection& connection) {
  const int result = SSL_do_handshake(connection.ssl);
  if (result != 1) {
    const int error = SSL_get_error(connection.ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) return true;
    // Send the alert that says why, then close.
    drainTLS(connection);
    writeSocket(connection);
    return false;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(connection.ssl, &protocol, &length);
  if (length != 2 || std::memcmp(protocol, "h2", 2) != 0) return false;
  return startSession(connection);
}

bool ProviderEndpoint::Server::startSession(Connection& connection) {
  if (nghttp2_session_server_new2(&connection.session, callbacks_, &connection, sessionOptions_) !=
      0) {
    connection.session = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maximumConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.maximumHeaderListSize},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings,
                              std::size(settings)) != 0) {
    return false;
  }
  connection.lastFrame = Clock::now();
  return true;
}

bool ProviderEndpoint::Server::produce(Connection& connection) {
  drainTLS(connection);
  if (!connection.session) return true;
  while (connection.pendingOutput.size() < kOutputHighWater) {
    const uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(connection.session, &data);
    if (length < 0) return false;
    if (length == 0) break;
    if (SSL_write(connection.ssl, data, static_cast<int>(length)) != length) {
      ERR_clear_error();
      return false;
    }
    drainTLS(connection);
  }
  if (connection.closing || (!nghttp2_session_want_read(connection.session) &&
                             !nghttp2_session_want_write(connection.session))) {
    // Nothing more will be read: done once the last bytes are out.
    connection.closing = true;
  }
  return true;
}

void ProviderEndpoint::Server::drainTLS(Connection& connection) {
  if (!connection.output) return;
  char buffer[16 * 1024];
  for (;;) {
    const int length = BIO_read(connection.output, buffer, sizeof(buffer));
    if (length <= 0) break;
    connection.pendingOutput.append(buffer, static_cast<std::size_t>(length));
  }
}

bool ProviderEndpoint::Server::writeSocket(Connection& connection) {
  while (!connection.pendingOutput.empty()) {
    const ssize_t sent = ::send(connection.fd.get(), connection.pendingOutput.data(),
                                connection.pendingOutput.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      connection.pendingOutput.erase(0, static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  // A burst's buffer is not kept by a connection that has gone quiet.
  if (connection.pendingOutput.capacity() > kOutputHighWater) {
    std::string().swap(connection.pendingOutput);
  }
  // Everything is out: a closing connection may go now, unless nghttp2 has
  // more to say; it lingers so that the client reads all of it first.
  if (connection.closing && !connection.lingerUntil &&
      !(connection.session && nghttp2_session_want_write(connection.session))) {
    beginLinger(connection);
  }
  return true;
}

std::optional<Clock::time_point> ProviderEndpoint::Server::nextDeadline(
    const Connection& connection) const {
  if (connection.lingerUntil) return connection.lingerUntil;
  if (!connection.session || !connection.prefaceReceived) return connection.handshakeDeadline;
  std::optional<Clock::time_point> next;
  const auto consider = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  if (connection.partialSince) consider(*connection.partialSince + options_.requestTimeout);
  bool anyOpen = false;
  for (const auto& [id, stream] : connection.streams) {
    if (stream->requestComplete || stream->answered) continue;
    anyOpen = true;
    consider(stream->deadline);
  }
  // As enforceDeadlines sees it: idle once no stream is left at all, so that
  // a deadline that has come and cannot act yet does not fire every turn.
  if (!anyOpen && !connection.closing && connection.streams.empty()) {
    consider(connection.lastRequest + options_.idleTimeout);
  }
  return next;
}

void ProviderEndpoint::Server::enforceDeadlines(Connection& connection, Clock::time_point now) {
  if (connection.dead) return;
  if (connection.lingerUntil) {
    if (now >= *connection.lingerUntil) markDead(connection);
    return;
  }
  if (!connection.session || !connection.prefaceReceived) {
    if (now >= connection.handshakeDeadline) {
      markDead(connection);
      return;
    }
    if (!connection.session) return;
  }
  if (connection.partialSince && now >= *connection.partialSince + options_.requestTimeout) {
    markDead(connection);
    return;
  }
  bool anyOpen = false;
  for (auto& [id, stream] : connection.streams) {
    if (stream->requestComplete || stream->answered) continue;
    if (now >= stream->deadline) {
      stream->answered = true;
      nghttp2_submit_rst_stream(connection.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    } else {
      anyOpen = true;
    }
  }
  if (!anyOpen && !connection.closing && connection.streams.empty() &&
      now >= connection.lastRequest + options_.idleTimeout) {
    goAway(connection, NGHTTP2_NO_ERROR, kIdleTimeoutGoaway);
  }
  if (!produce(connection) || !writeSocket(connection)) markDead(connection);
}

void ProviderEndpoint::Server::releaseProtocol(Connection& connection) {
  if (connection.session) nghttp2_session_del(connection.session);
  connection.session = nullptr;
  connection.streams.clear();
  if (connection.ssl) SSL_free(connection.ssl);  // Frees both BIOs.
  connection.ssl = nullptr;
  connection.input = nullptr;
  connection.output = nullptr;
  std::string().swap(connection.pendingOutput);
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

void ProviderEndpoint::Server::goAway(Connection& connection, std::uint32_t code,
                                      std::string_view reason) {
  if (connection.goawayLastStreamId) return;
  const std::int32_t last = nghttp2_session_get_last_proc_stream_id(connection.session);
  nghttp2_submit_goaway(connection.session, NGHTTP2_FLAG_NONE, last, code,
                        reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  connection.goawayLastStreamId = last;
  connection.closing = true;
}

void ProviderEndpoint::Server::countPeerReset(Connection& connection) {
  const Clock::time_point now = Clock::now();
  const double seconds =
      std::chrono::duration<double>(now - connection.peerResetsCountedAt).count();
  connection.peerResetsCountedAt = now;
  connection.peerResetAllowance =
      std::min(kPeerResetBurst, connection.peerResetAllowance + seconds * kPeerResetsPerSecond) - 1;
  if (connection.peerResetAllowance < 0) goAway(connection, NGHTTP2_ENHANCE_YOUR_CALM, {});
}

void ProviderEndpoint::Server::answer(Connection& connection, Stream& stream) {
  if (stream.answered) return;
  stream.answered = true;
  // Beyond a GOAWAY's last stream the request is neither taken nor answered:
  // the client may send it again elsewhere, and it must not show twice.
  if (connection.goawayLastStreamId && stream.id > *connection.goawayLastStreamId) {
    stream.request = PushService::PushRequest();
    return;
  }
  const std::string generatedId = PushService::makeApnsId();
  PushService::Verdict verdict =
      PushService::evaluate(stream.request, device_, std::chrono::system_clock::now(), generatedId,
                            &tokenUpdates_, &lastVerifiedToken_);
  // The request has served its purpose; its body and token go now.
  stream.request = PushService::PushRequest();
  if (auto* refusal = std::get_if<PushService::Refusal>(&verdict)) {
    if (refusal->authenticated) authenticate(connection);
    respond(connection, stream, refusal->status, refusal->apnsId,
            PushService::refusalBody(*refusal));
    return;
  }
  authenticate(connection);
  auto& push = std::get<PushService::AcceptedPush>(verdict);
  const std::string apnsId = push.apnsId;
  std::optional<std::string> collapseId = push.collapseId;
  if (collapseId) {
    if (const auto earlier = collapsed_.find(*collapseId); earlier != collapsed_.end()) {
      push.replaces = earlier->second;
    }
  }
  if (onAccepted_(std::move(push))) {
    if (collapseId) {
      const auto [entry, added] = collapsed_.insert_or_assign(*collapseId, apnsId);
      if (added) collapseOrder_.push_back(entry->first);
      if (collapseOrder_.size() > kCollapseIdsRemembered) {
        collapsed_.erase(collapseOrder_.front());
        collapseOrder_.pop_front();
      }
    }
    respond(connection, stream, 200, apnsId, std::string());
  } else {
    respond(connection, stream, 429, apnsId,
            PushService::refusalBody(PushService::Refusal{429, kTooManyRequests, apnsId}));
  }
}

void ProviderEndpoint::Server::respond(Connection& connection, Stream& stream, int status,
                                       const std::string& apnsId, std::string body) {
  const std::string statusText = std::to_string(status);
  stream.responseBody = std::move(body);
  stream.responseOffset = 0;
  std::vector<nghttp2_nv> headers = {header(":status", statusText), header("apns-id", apnsId)};
  // The identifier the push service gives a delivered push for its delivery
  // log; a fresh lower-case UUID, unrelated to the apns-id.
  const std::string uniqueId = status == 200 ? lowercase(PushService::makeApnsId()) : "";
  if (status == 200) headers.push_back(header("apns-unique-id", uniqueId));
  if (!stream.responseBody.empty()) headers.push_back(header("content-type", "application/json"));
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = readResponse;
  nghttp2_submit_response(connection.session, stream.id, headers.data(), headers.size(),
                          stream.responseBody.empty() ? nullptr : &provider);
}

int ProviderEndpoint::Server::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                                             void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& connection = *static_cast<Connection*>(user);
  // A stream above a GOAWAY's last is left without state: nothing of it is
  // read or answered.
  if (connection.goawayLastStreamId && frame->hd.stream_id > *connection.goawayLastStreamId) {
    return 0;
  }
  connection.lastRequest = Clock::now();
  // The newest request: the last of its list to give way.
  if (!connection.dead) {
    connection.home->splice(connection.home->end(), *connection.home, connection.self);
  }
  auto stream = std::make_unique<Stream>();
  stream->id = frame->hd.stream_id;
  stream->deadline = Clock::now() + connection.server->options_.requestTimeout;
  nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
  connection.streams[stream->id] = std::move(stream);
  return 0;
}

int ProviderEndpoint::Server::onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                                       const uint8_t* name, size_t nameLength, const uint8_t* value,
                                       size_t valueLength, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* stream = streamOf(session, frame->hd.stream_id);
  if (!stream || stream->answered) return 0;
  auto& connection = *static_cast<Connection*>(user);
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts them.
  stream->headerBytes += nameLength + valueLength + 32;
  if (stream->headerBytes > connection.server->options_.maximumHeaderListSize) {
    stream->answered = true;
    stream->request = PushService::PushRequest();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_ENHANCE_YOUR_CALM);
    if (++connection.oversizedHeaderLists > kOversizedHeaderListsAllowed) {
      connection.server->goAway(connection, NGHTTP2_ENHANCE_YOUR_CALM, {});
    }
    // nghttp2 calls back no more for this header block: the rest of it is
    // only kept in step with the compression state, never handed over.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
  std::string text(reinterpret_cast<const char*>(value), valueLength);
  if (key == ":method") {
    stream->request.method = std::move(text);
  } else if (key == ":path") {
    stream->request.path = std::move(text);
  } else if (!key.empty() && key.front() != ':') {
    stream->request.headers.emplace_back(std::string(key), std::move(text));
  }
  return 0;
}

int ProviderEndpoint::Server::onDataChunk(nghttp2_session* session, uint8_t, int32_t streamId,
                                          const uint8_t* data, size_t length, void*) {
  Stream* stream = streamOf(session, streamId);
  if (!stream || stream->answered) return 0;
  // Beyond the limit nothing can change the answer (onFrameReceived gives it
  // then); the rest is dropped as it comes.
  std::string& body = stream->request.body;
  body.append(reinterpret_cast<const char*>(data), std::min(length, kBodyLimit - body.size()));
  return 0;
}

int ProviderEndpoint::Server::onFrameReceived(nghttp2_session* session, const nghttp2_frame* frame,
                                              void* user) {
  auto& connection = *static_cast<Connection*>(user);
  connection.frameCompleted = true;
  connection.lastFrame = Clock::now();
  // The preface ends with the client's first SETTINGS.
  if (frame->hd.type == NGHTTP2_SETTINGS) connection.prefaceReceived = true;
  // Only a stream reset while the endpoint still works on it costs anything:
  // one reset after its reply is a client tidying up.
  if (frame->hd.type == NGHTTP2_RST_STREAM && streamOf(session, frame->hd.stream_id)) {
    connection.server->countPeerReset(connection);
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = streamOf(session, frame->hd.stream_id);
  if (!stream) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->requestComplete = true;
  if (stream->requestComplete || stream->request.body.size() >= kBodyLimit) {
    connection.server->answer(connection, *stream);
  }
  return 0;
}

int ProviderEndpoint::Server::onFrameSent(nghttp2_session* session, const nghttp2_frame* frame,
                                          void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // nghttp2 may send one of its own; it binds as much as those sent here.
    auto& connection = *static_cast<Connection*>(user);
    const std::int32_t last = frame->goaway.last_stream_id;
    connection.goawayLastStreamId = std::min(connection.goawayLastStreamId.value_or(last), last);
    connection.closing = true;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  Stream* stream = streamOf(session, frame->hd.stream_id);
  // Answered before the request was over: ask the client to stop sending it
  // (RST_STREAM NO_ERROR after a complete response).
  if (stream && !stream->requestComplete) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int ProviderEndpoint::Server::onStreamClosed(nghttp2_session*, int32_t streamId, uint32_t,
                                             void* user) {
  auto& connection = *static_cast<Connection*>(user);
  connection.streams.erase(streamId);
  return 0;
}

ssize_t ProviderEndpoint::Server::readResponse(nghttp2_session*, int32_t, uint8_t* buffer,
                                               size_t length, uint32_t* flags,
                                               nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::size_t count = std::min(length, stream.responseBody.size() - stream.responseOffset);
  std::memcpy(buffer, stream.responseBody.data() + stream.responseOffset, count);
  stream.responseOffset += count;
  if (stream.responseOffset == stream.responseBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

std::unique_ptr<ProviderEndpoint> ProviderEndpoint::start(Options options, OnAccepted onAccepted,
                                                          std::string& error) {
  if (!onAccepted) {
    error = "no handler for accepted pushes";
    return nullptr;
  }
  if (!isHexText(options.deviceToken)) {
    error = "the device token must be hexadecimal";
    return nullptr;
  }
  if (options.topic.empty() || options.keyId.empty() || options.teamId.empty()) {
    error = "the topic, key ID and team ID must not be empty";
    return nullptr;
  }
  std::string reason;
  std::optional<ProviderKey> key = ProviderKey::fromPEMFile(options.providerKeyFile, &reason);
  if (!key) {
    error = "the provider key '" + options.providerKeyFile + "' " + reason;
    return nullptr;
  }
  PushService::DeviceIdentity device{options.deviceToken, options.topic, std::move(*key),
                                     options.keyId, options.teamId};
  auto server =
      std::make_unique<Server>(std::move(options), std::move(onAccepted), std::move(device));
  if (!server->open(error) || !server->run(error)) return nullptr;
  return std::unique_ptr<ProviderEndpoint>(new ProviderEndpoint(std::move(server)));
}

std::optional<std::pair<std::string, std::uint16_t>> ProviderEndpoint::parseListenAddress(
    std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  std::string_view address = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (address.front() == '[') {
    if (address.size() < 3 || address.back() != ']') return std::nullopt;
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string_view::npos) {
    return std::nullopt;  // An IPv6 address needs its brackets before a port.
  }
  unsigned port = 0;
  const auto [end, status] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (status != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  return std::make_pair(std::string(address), static_cast<std::uint16_t>(port));
}

ProviderEndpoint::ProviderEndpoint(std::unique_ptr<Server> server) : server_(std::move(server)) {}

ProviderEndpoint::~ProviderEndpoint() { stop(); }

std::uint16_t ProviderEndpoint::port() const { return server_->port(); }

void ProviderEndpoint::stop() { server_->stop(); }
