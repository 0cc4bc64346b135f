#include "phone/PushService/EndpointServer.h"

#include <linux/sockios.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace {

using Clock = EndpointDetail::Clock;

// The largest body kept of a request: one byte more than any payload may
// have, so that an oversized payload is known as such without keeping it.
constexpr std::size_t kBodyLimit = PushService::kMaximumVoIPPayloadSize + 1;
// Encrypted output waiting for the socket beyond which no more frames are
// produced until the peer reads.
constexpr std::size_t kOutputHighWater = 64 * 1024;
// Bytes read from one connection per turn of the loop: connections take
// turns, so that none works long while others wait.
constexpr std::size_t kReadBudget = 16 * 1024;
// After a GOAWAY or the last reply of a closing connection is out, what the
// client still sends is read and dropped for this long, so that closing
// does not reset the connection before the client has read the reply.
constexpr std::chrono::milliseconds kLingerTime{2'000};
// A client that has not yet taken all that was sent (it reads late, or its
// window is full) is waited for this long at most before the connection is
// closed: closing earlier would reset it and drop the replies still queued.
constexpr std::chrono::milliseconds kLingerLongest{20'000};
// A client that sends nothing more (its side shut, or TLS close_notify) has
// this long to take the answers it is owed before the connection closes.
constexpr std::chrono::milliseconds kFinishedClientLongest = kLingerLongest;
// Streams a connection may have reset for oversized header lists before it
// is sent away.
constexpr int kOversizedHeaderListsAllowed = 4;
// Streams a connection may reset itself: a burst of kPeerResetBurst,
// refilled at this rate.
using EndpointDetail::kPeerResetBurst;
constexpr double kPeerResetsPerSecond = 20;
// nghttp2's own limit on the client's stream resets, set out of reach: the
// endpoint's own limit (which spares a reset after the reply) decides, and
// sends its GOAWAY from where it knows the last stream it serves.
constexpr std::uint64_t kLibraryResetBurst = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLibraryResetRate = 0;
// What one recv, SSL_read or BIO_read moves at most.
constexpr std::size_t kChunkSize = 16 * 1024;
// What one recv of a lingering connection drops at most.
constexpr std::size_t kDiscardChunkSize = 4096;
// What HTTP/2 counts for each header field beyond its name and value, in
// SETTINGS_MAX_HEADER_LIST_SIZE.
constexpr std::size_t kHeaderFieldOverhead = 32;

// The GOAWAY debug data the push service sends.
constexpr std::string_view kIdleTimeoutGoaway = R"({"reason":"IdleTimeout"})";

// The request's pseudo-headers the endpoint reads, and the reply's fields.
constexpr std::string_view kMethodField = ":method";
constexpr std::string_view kPathField = ":path";
constexpr std::string_view kStatusField = ":status";
constexpr std::string_view kApnsIdField = "apns-id";
constexpr std::string_view kApnsUniqueIdField = "apns-unique-id";
constexpr std::string_view kContentTypeField = "content-type";
constexpr std::string_view kJSONContentType = "application/json";

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

bool ProviderEndpoint::Server::openSessions(std::string& error) {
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

void ProviderEndpoint::Server::serve(Connection& connection, std::uint32_t events) {
  if (connection.dead) return;
  if (connection.lingerUntil) {
    linger(connection);
    return;
  }
  if (!connection.session) {
    // Past this turn's handshakes it waits, still ready, for the next turn.
    if (handshakesLeft_ == 0) return;
    --handshakesLeft_;
  }
  if (!connection.finishedBy && (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) {
    if (!readSocket(connection)) {
      markDead(connection);
      return;
    }
  }
  if (!produce(connection) || !writeSocket(connection)) markDead(connection);
}

void ProviderEndpoint::Server::beginLinger(Connection& connection) {
  ::shutdown(connection.fd.get(), SHUT_WR);
  const Clock::time_point now = Clock::now();
  connection.lingerUntil = now + kLingerTime;
  connection.lingerLongest = now + kLingerLongest;
  // Nothing more is served: the session and TLS state go now.
  releaseProtocol(connection);
}

void ProviderEndpoint::Server::linger(Connection& connection) {
  char buffer[kDiscardChunkSize];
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
  char buffer[kChunkSize];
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
    unsigned char plain[kChunkSize];
    for (;;) {
      const int length = SSL_read(connection.ssl, plain, sizeof(plain));
      if (length <= 0) {
        const int error = SSL_get_error(connection.ssl, length);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) break;
        if (error != SSL_ERROR_ZERO_RETURN) return false;  // A TLS failure.
        peerClosed = true;                                 // close_notify.
        break;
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
  if (!peerClosed) return true;
  // The client sends nothing more. The requests it did send are answered
  // first: a push taken whose answer is lost is sent again elsewhere, and
  // shown twice. Then the connection closes.
  if (!connection.session || !connection.prefaceReceived) return false;
  connection.closing = true;
  connection.finishedBy = Clock::now() + kFinishedClientLongest;
  return true;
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
  if (std::string_view(reinterpret_cast<const char*>(protocol), length) != kHTTP2Protocol) {
    return false;
  }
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
  char buffer[kChunkSize];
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
  if (connection.finishedBy) consider(*connection.finishedBy);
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
    if (now < *connection.lingerUntil) return;
    // Bytes the client has not acknowledged yet: unsent, or unacknowledged.
    int unacknowledged = 0;
    if (now < connection.lingerLongest &&
        ::ioctl(connection.fd.get(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
      connection.lingerUntil = std::min(now + kLingerTime, connection.lingerLongest);
      return;
    }
    markDead(connection);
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
  if (connection.finishedBy && now >= *connection.finishedBy) {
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
  const PushAnswers::Answer answer =
      answers_.answer(std::exchange(stream.request, PushService::PushRequest()));
  if (answer.authenticated) authenticate(connection);
  respond(connection, stream, answer);
}

void ProviderEndpoint::Server::respond(Connection& connection, Stream& stream,
                                       const PushAnswers::Answer& answer) {
  const std::string statusText = std::to_string(answer.status);
  stream.responseBody = answer.body;
  stream.responseOffset = 0;
  std::vector<nghttp2_nv> headers = {header(kStatusField, statusText),
                                     header(kApnsIdField, answer.apnsId)};
  if (answer.uniqueId) headers.push_back(header(kApnsUniqueIdField, *answer.uniqueId));
  if (!stream.responseBody.empty()) headers.push_back(header(kContentTypeField, kJSONContentType));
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
  stream->headerBytes += nameLength + valueLength + kHeaderFieldOverhead;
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
  if (key == kMethodField) {
    stream->request.method = std::move(text);
  } else if (key == kPathField) {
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
