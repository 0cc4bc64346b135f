// The phone's end of the push service's provider API: an HTTP/2-over-TLS
// server (ALPN "h2") that takes `POST /3/device/<token>` requests, judges
// each with PushService::evaluate and answers as the push service does. It
// is served either on a thread of its own (start) or by its owner's loop
// (open, then serveReady whenever descriptor() is readable), never both;
// `onAccepted` is called on the serving thread, once for each accepted push,
// with no lock held, and its answer (whether the phone took the push)
// decides the reply. stop() and the destructor close every connection (and
// join the thread); no callback runs after either returns. Replies to
// refused requests carry only the status and reason; what did not match
// goes to `onRefused` alone, and tokens are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "phone/PushService/PushRequest.h"

class ProviderEndpoint {
 public:
  struct Options {
    // A numeric IPv4 or IPv6 address ("127.0.0.1", "::1", "[::1]"); port 0
    // lets the system pick one (see port()).
    std::string address;
    std::uint16_t port = 0;
    // The endpoint's TLS identity: a PEM certificate chain and its key.
    std::string certificateFile;
    std::string keyFile;
    // The one device this endpoint is, and its app's bundle ID.
    std::string deviceToken;
    std::string topic;
    // The provider's signing key as a PEM file: its private key (.p8) or its
    // public key. Only the public half is kept.
    std::string providerKeyFile;
    std::string keyId;
    std::string teamId;

    // Bounds. Connections are held in maximumConnections slots (0: sized
    // from the descriptor limit, see slotsForDescriptorLimit); when every
    // slot is taken, or the descriptors run out first, the connection that
    // has shown the least (never sent a request with a valid token, then the
    // one idle longest) is closed to make room for the newcomer, and
    // standard error says so (through `say`) at most once a minute; that the
    // descriptors ran out, once. A stream beyond maximumConcurrentStreams is refused by the
    // protocol; a stream whose header fields exceed maximumHeaderListSize
    // (counted as HTTP/2 counts them: name, value and 32 bytes a field) is
    // reset without decoding the rest of them, and a connection that keeps
    // sending such streams, or keeps resetting its own while they are
    // served, is sent GOAWAY ENHANCE_YOUR_CALM. Nothing on a stream above
    // the last stream of a GOAWAY the endpoint sent or queued is taken or
    // answered. At most one byte more than the largest payload is kept of a
    // request body. What a connection costs each turn follows what it does,
    // not how many others are open.
    std::size_t maximumConnections = 0;
    std::uint32_t maximumConcurrentStreams = 100;
    std::uint32_t maximumHeaderListSize = 16 * 1024;
    // The TLS handshake and the client's connection preface must be over
    // this long after the connection opened.
    std::chrono::milliseconds handshakeTimeout{3'000};
    // A request must have arrived whole this long after its stream opened,
    // or the stream is reset; a connection that has sent part of a frame and
    // nothing that completes it for this long is closed.
    std::chrono::milliseconds requestTimeout{10'000};
    // A connection with no request open and none begun for this long is sent
    // GOAWAY {"reason":"IdleTimeout"} and closed; PINGs and other frames
    // that carry no request do not keep it.
    std::chrono::milliseconds idleTimeout{300'000};
    // Where the endpoint's own lines go (each whole, its newline included),
    // called on the serving thread: it must not wait. Null: said nowhere.
    std::function<void(std::string line)> say;
    // Told of each request answered with a refusal (its status, reason,
    // apns-id and, in words, what did not match and how to recover; never
    // the provider token), on the serving thread, with no lock held,
    // after the refusal is decided and before its reply goes out. It must
    // not wait, nor call stop() or destroy the endpoint. Null: told nobody.
    std::function<void(const PushService::Refusal& refusal)> onRefused;
  };

  // The slots the endpoint holds when `free` descriptors remain under the
  // limit once it is open (what the process already holds is counted out):
  // `free` less what the rest of the process keeps for later (64, or half
  // of `free` when that is less), at least 1 and at most 16,384.
  static std::size_t slotsForDescriptorLimit(std::uint64_t free);

  // Called for each accepted push, on the serving thread. Returns whether
  // the phone took the push; false (its queue is full) answers the request
  // 429 "TooManyRequests". A 200 carries apns-id and apns-unique-id. Must
  // return promptly and must not call stop() or destroy the endpoint.
  using OnAccepted = std::function<bool(PushService::AcceptedPush)>;

  // Loads the files, binds and starts serving. Nothing, with `error` set to a
  // one-line description, when a file cannot be read or used, an option is
  // empty or malformed, or the address cannot be bound.
  static std::unique_ptr<ProviderEndpoint> start(Options options, OnAccepted onAccepted,
                                                 std::string& error);
  // The same, bound and listening, but with no thread: the owner serves it
  // from its own loop with descriptor() and serveReady(), and calls stop()
  // and the destructor on that loop's thread.
  static std::unique_ptr<ProviderEndpoint> open(Options options, OnAccepted onAccepted,
                                                std::string& error);

  // Splits "ADDRESS:PORT" ("127.0.0.1:2197", "[::1]:2197") into its parts.
  // Nothing when either part is missing or the port is not a number up to
  // 65535.
  static std::optional<std::pair<std::string, std::uint16_t>> parseListenAddress(
      std::string_view text);

  ~ProviderEndpoint();
  ProviderEndpoint(const ProviderEndpoint&) = delete;
  ProviderEndpoint& operator=(const ProviderEndpoint&) = delete;

  // The port the endpoint listens on.
  std::uint16_t port() const;

  // Of an endpoint made with open(): a descriptor that is readable while the
  // endpoint has work (a client sent something or can take more, a client
  // is waiting to connect, a deadline has come). Poll it for reading.
  int descriptor() const;
  // Of an endpoint made with open(): serves what is ready now and returns
  // without waiting. A turn does a bounded amount (a few dozen ready
  // connections, each a bounded read; at most a few TLS handshakes); what is
  // left keeps the descriptor readable. False once the endpoint has stopped
  // (stop(), or its descriptor failed, which it says): from then on it
  // serves nothing, and its descriptor must no longer be polled.
  bool serveReady();

  // Closes every connection and the listening socket, and joins the thread
  // of an endpoint made with start(). Safe to call more than once; from any
  // thread but the endpoint's own for start(), from the serving thread for
  // open().
  void stop();

  class Server;

 private:
  static std::unique_ptr<ProviderEndpoint> make(Options options, OnAccepted onAccepted,
                                                bool ownThread, std::string& error);
  explicit ProviderEndpoint(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
};
