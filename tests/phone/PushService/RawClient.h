// Clients for the push-service endpoint's tests that do what curl will not:
// RawClient, a bare HTTP/2 client on nghttp2's client session over a
// blocking TLS socket to 127.0.0.1, and SilentSocket, a TCP connection that
// says only what it is told to. Each owns its descriptors and closes them
// when destroyed; neither is thread-safe. Reads are bounded in time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A bare HTTP/2 client on nghttp2's client session, for what curl will not
// do: stall mid-request, send part of a frame, watch resets and GOAWAY.
class RawClient {
 public:
  // Without `preface`, the TLS handshake is all it does.
  // The trust anchors are read before the socket is made, so that the
  // client needs one descriptor at a time.
  // With `receiveBuffer`, the socket's receive buffer is that small, so that
  // what the endpoint sends waits on its side while this client does not read.
  RawClient(std::uint16_t port, const std::string& authority, bool preface = true,
            int receiveBuffer = 0) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context_, authority.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kALPN[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(context_, kALPN, sizeof(kALPN));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Room for a backlog written in one piece while the endpoint is busy.
    const int sendBuffer = 2 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    timeval timeout{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int result = SSL_connect(ssl_);
      if (result == 1) break;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) return;
    }
    if (!SSL_is_init_finished(ssl_)) return;

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
          static_cast<RawClient*>(user)->closedStreams[id] = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto& self = *static_cast<RawClient*>(user);
          if (frame->hd.type == NGHTTP2_GOAWAY) {
            self.goaway = std::string(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                      frame->goaway.opaque_data_len);
            self.goawayLastStreamId = frame->goaway.last_stream_id;
            self.goawayCode = frame->goaway.error_code;
          }
          if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            for (std::size_t i = 0; i < frame->settings.niv; ++i) {
              self.settings[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
            }
            self.settingsReceived = true;
          }
          // As some clients tidy up: each stream reset once its answer is in.
          if (frame->hd.type == NGHTTP2_HEADERS && self.resetWhenAnswered) {
            nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_CANCEL);
          }
          if (frame->hd.type == NGHTTP2_RST_STREAM) {
            self.resets[frame->hd.stream_id] = frame->rst_stream.error_code;
            self.resetAfterStatus[frame->hd.stream_id] =
                self.headers.count(frame->hd.stream_id) > 0;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
           const uint8_t* value, size_t valueLength, uint8_t, void* user) {
          static_cast<RawClient*>(user)->headers[frame->hd.stream_id].emplace(
              std::string(reinterpret_cast<const char*>(name), nameLength),
              std::string(reinterpret_cast<const char*>(value), valueLength));
          return 0;
        });
    // Hostile header blocks are sent as written, whatever their size.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 64u << 20);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (!preface) {
      ready_ = true;
      return;
    }
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    ready_ = flush();
  }

  ~RawClient() {
    if (session_) nghttp2_session_del(session_);
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
    ERR_clear_error();
  }

  bool ready() const { return ready_; }

  // Opens a stream with these header fields and leaves it open: no body, no
  // END_STREAM.
  std::int32_t openStream(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> headers;
    for (const auto& [name, value] : fields) {
      headers.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                         value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    const std::int32_t id = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr,
                                                   headers.data(), headers.size(), nullptr);
    flush();
    return id;
  }

  // Submits a request with `body`; with `stall`, the body is sent and the
  // stream then left open, its END_STREAM never sent. Sends nothing yet.
  std::int32_t submitRequest(const std::vector<std::pair<std::string, std::string>>& fields,
                             std::string body, bool stall = false) {
    std::vector<nghttp2_nv> headers;
    for (const auto& [name, value] : fields) {
      headers.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                         value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    bodies_.push_back(Body{std::move(body), 0, stall});
    nghttp2_data_provider provider{};
    provider.source.ptr = &bodies_.back();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto& body = *static_cast<Body*>(source->ptr);
      const std::size_t count = std::min(length, body.text.size() - body.offset);
      std::memcpy(buffer, body.text.data() + body.offset, count);
      body.offset += count;
      if (body.offset < body.text.size()) return static_cast<ssize_t>(count);
      if (body.stall)
        return count > 0 ? static_cast<ssize_t>(count) : ssize_t{NGHTTP2_ERR_DEFERRED};
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    };
    return nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider,
                                  nullptr);
  }

  // What the session would send now, kept back to be written in one piece.
  std::string takeOutput() {
    std::string bytes;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t length = nghttp2_session_mem_send(session_, &data);
      if (length <= 0) return bytes;
      bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
  }

  void reset(std::int32_t stream) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  }

  void ping() {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    flush();
  }

  std::optional<std::string> status(std::int32_t stream) const {
    const auto found = headers.find(stream);
    if (found == headers.end()) return std::nullopt;
    const auto field = found->second.find(":status");
    if (field == found->second.end()) return std::nullopt;
    return field->second;
  }

  bool flush() {
    if (mute) return true;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t length = nghttp2_session_mem_send(session_, &data);
      if (length <= 0) return length == 0;
      if (!writeRaw(std::string_view(reinterpret_cast<const char*>(data), length))) return false;
    }
  }

  bool writeRaw(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  int descriptor() const { return fd_; }
  nghttp2_session* session() { return session_; }

  // Says it sends nothing more, and goes on reading: with `closeNotify` by
  // TLS's close_notify, otherwise by shutting its side of the socket.
  bool finishSending(bool closeNotify) {
    if (closeNotify) return SSL_shutdown(ssl_) >= 0;
    return ::shutdown(fd_, SHUT_WR) == 0;
  }

  // Reads until `done()` holds, the peer closes, or `limit` passes.
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    unsigned char buffer[16384];
    while (!done() && !closed && std::chrono::steady_clock::now() < end) {
      const int length = SSL_read(ssl_, buffer, sizeof(buffer));
      if (length > 0) {
        if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(length)) < 0) {
          closed = true;
        }
        flush();
        continue;
      }
      const int error = SSL_get_error(ssl_, length);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ) closed = true;
    }
    return done();
  }

  // Set: the session's own frames (acknowledgements and the like) stay unsent.
  bool mute = false;
  // Set: every stream is reset (CANCEL) as soon as its response header comes.
  bool resetWhenAnswered = false;
  bool closed = false;
  std::optional<std::string> goaway;
  std::optional<std::int32_t> goawayLastStreamId;
  std::uint32_t goawayCode = 0;
  // The peer's SETTINGS as it sent them.
  bool settingsReceived = false;
  std::map<std::int32_t, std::uint32_t> settings;
  std::map<std::int32_t, std::uint32_t> closedStreams;
  std::map<std::int32_t, std::uint32_t> resets;
  // Whether the stream's response header had come when its reset came.
  std::map<std::int32_t, bool> resetAfterStatus;
  std::map<std::int32_t, std::multimap<std::string, std::string>> headers;

 private:
  struct Body {
    std::string text;
    std::size_t offset = 0;
    bool stall = false;
  };
  std::deque<Body> bodies_;
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  bool ready_ = false;
};

// A TCP connection that never says anything.
class SilentSocket {
 public:
  explicit SilentSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~SilentSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Says these bytes, and then nothing more.
  bool say(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // True while the peer has not closed it (asked without waiting).
  bool open() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // True when the peer closes within the receive timeout.
  bool closedByPeer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};
