#include "platform/Foundation/curl/CurlTaskRecorder.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using Transaction = URLSessionTaskTransactionMetrics;
using Clock = std::chrono::system_clock;

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Adds the field to `headers` while the names and values kept, counted in
// `used`, stay within the cap.
void addHeader(std::string_view name, std::string_view value, Transaction::Headers& headers,
               std::size_t& used, bool& truncated) {
  const std::size_t size = name.size() + value.size();
  if (size > Transaction::kMaximumHeaderBytes - used) {
    truncated = true;
    return;
  }
  used += size;
  headers.emplace_back(std::string(name), std::string(value));
}

// Adds a "Name: value" line as addHeader does.
void addHeaderLine(std::string_view line, Transaction::Headers& headers, std::size_t& used,
                   bool& truncated) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  addHeader(line.substr(0, colon), value, headers, used, truncated);
}

// The Host field curl writes for `url`: its authority, without the default
// port of https.
std::string_view hostField(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return {};
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  constexpr std::string_view kDefaultPort = ":443";
  if (authority.ends_with(kDefaultPort)) authority.remove_suffix(kDefaultPort.size());
  return authority;
}

// Appends to `text` what fits under `cap`; true when something was cut.
bool appendCapped(std::string& text, std::string_view bytes, std::size_t cap) {
  const std::size_t room = cap - std::min(cap, text.size());
  text.append(bytes.substr(0, room));
  return bytes.size() > room;
}

// The serial of the connection on each local port: a new connection takes
// the next serial of the process, a reused one finds its own. Shared by every
// session of the process, so one table, written without a lock.
std::atomic<std::uint32_t> gConnectionSerial{0};
std::array<std::atomic<std::uint32_t>, 65536> gSerialOnPort{};

std::string connectionName(int localPort, bool reused) {
  if (localPort <= 0 || localPort > 65535) return {};
  std::atomic<std::uint32_t>& onPort = gSerialOnPort[std::size_t(localPort)];
  std::uint32_t serial = onPort.load(std::memory_order_relaxed);
  if (!reused || serial == 0) {
    serial = gConnectionSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    onPort.store(serial, std::memory_order_relaxed);
  }
  return std::to_string(localPort) + "-" + std::to_string(serial);
}

Clock::time_point after(Clock::time_point start, curl_off_t microseconds) {
  return start + std::chrono::microseconds(std::max<curl_off_t>(0, microseconds));
}

std::string seconds(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(duration).count());
  return text;
}

// The recorders of this thread (a session's callback thread) whose record
// changed since it was last handed to its activity. At most one entry per
// running task of the thread's session: a recorder lists itself once and
// leaves at its publication, its final record or its end.
thread_local std::vector<CurlTaskRecorder*> tUnpublished;

std::string_view withoutPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix ? text.substr(prefix.size()) : text;
}

}  // namespace

std::unique_ptr<CurlTaskRecorder> CurlTaskRecorder::make(const std::shared_ptr<Activity>& activity,
                                                         const URLRequest& request) {
  if (!activity) return nullptr;
  const std::optional<std::size_t> slot = activity->beginTask();
  if (!slot) return nullptr;
  return std::make_unique<CurlTaskRecorder>(activity, *slot, request);
}

CurlTaskRecorder::CurlTaskRecorder(std::shared_ptr<Activity> activity, std::size_t slot,
                                   const URLRequest& request)
    : activity_(std::move(activity)), slot_(slot), fields_(request.allHTTPHeaderFields) {
  // As the session has curl send it: a body only with a method other than
  // GET and HEAD, and then for a POST (zero bytes when it has none) or a
  // request that has one.
  const std::string& method = request.httpMethod;
  if (!(method.empty() || method == "GET" || method == "HEAD") &&
      (method == "POST" || request.httpBody)) {
    bodyLength_ = request.httpBody ? request.httpBody->size() : 0;
    bodyTruncated_ = appendCapped(body_.emplace(), request.httpBody.value_or(""),
                                  Transaction::kMaximumBodyBytes);
  }
  Transaction& first = metrics_.transactions.emplace_back();
  first.method = request.httpMethod.empty() ? "GET" : request.httpMethod;
  // Credentials in the URL are never sent, and never recorded either.
  if (!request.url.user()) {
    first.url = request.url.absoluteString().substr(0, Transaction::kMaximumHeaderBytes);
  }
  first.fetchStart = Clock::now();
  // The task is in its activity's record from its start, with the request
  // it is for: whoever takes the record before the thread's next
  // publication still learns the task was there.
  activity_->updateTask(slot_, metrics_);
}

CurlTaskRecorder::~CurlTaskRecorder() { forgetChanges(); }

void CurlTaskRecorder::publishChanges() {
  // updateTask only copies into the activity: no recorder changes meanwhile.
  for (CurlTaskRecorder* recorder : tUnpublished) {
    recorder->unpublished_ = false;
    recorder->activity_->updateTask(recorder->slot_, recorder->metrics_);
  }
  tUnpublished.clear();
}

void CurlTaskRecorder::publishChangesOf(const Activity& activity) {
  std::erase_if(tUnpublished, [&activity](CurlTaskRecorder* recorder) {
    if (recorder->activity_.get() != &activity) return false;
    recorder->unpublished_ = false;
    recorder->activity_->updateTask(recorder->slot_, recorder->metrics_);
    return true;
  });
}

void CurlTaskRecorder::publishNow() {
  forgetChanges();
  activity_->updateTask(slot_, metrics_);
}

void CurlTaskRecorder::forgetChanges() {
  if (!unpublished_) return;
  unpublished_ = false;
  std::erase(tUnpublished, this);
}

void CurlTaskRecorder::waitingForRoom() {
  current().roomWaitStart = Clock::now();
  waitFor("room in the session to start");
}

void CurlTaskRecorder::watchHandshake(SSL_CTX* context) {
  if (!peerCertificate_) peerCertificate_ = std::make_shared<CurlPeerCertificate>();
  CurlPeerCertificate::watch(context, peerCertificate_);
}

bool CurlTaskRecorder::attach(CURL* easy, std::string_view userAgent) {
  easy_ = easy;
  userAgent_ = userAgent;
  current().fetchStart = Clock::now();
  if (current().roomWaitStart) current().roomWaitEnd = current().fetchStart;
  bool ok =
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlTaskRecorder::connected) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(this)) == CURLE_OK;
  waitFor("connecting");
  return ok;
}

void CurlTaskRecorder::handshakeStarting() {
  if (requestSent_) return;
  // TCP is connected and TLS begins. curl's timers keep these moments only
  // once the handshake succeeds (the request's sampling then replaces them);
  // a failed handshake keeps them so.
  const Clock::time_point now = Clock::now();
  current().connectEnd = now;
  current().secureConnectionStart = now;
  waitFor("the TLS handshake");
}

int CurlTaskRecorder::connected(void* opaque, char*, char*, int, int localPort) {
  static_cast<CurlTaskRecorder*>(opaque)->requestSent(localPort);
  return CURL_PREREQFUNC_OK;
}

void CurlTaskRecorder::requestSent(int localPort) {
  const Clock::time_point now = Clock::now();
  if (requestSent_) {
    // curl follows a redirect: the answer before it has ended.
    Transaction& previous = current();
    if (!previous.responseEnd) previous.responseEnd = now;
    previous.endedAt = now;
    previous.waitingFor.clear();
    if (metrics_.transactions.size() >= URLSessionTaskMetrics::kMaximumTransactions) {
      metrics_.transactions.erase(metrics_.transactions.begin() + 1);
    }
    metrics_.transactions.emplace_back().fetchStart = now;
    ++metrics_.redirectCount;
  }
  requestSent_ = true;
  Transaction& transaction = current();
  char* url = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    transaction.url.assign(url, strnlen(url, Transaction::kMaximumHeaderBytes));
  }
  // A redirect may have turned the method into a GET, which sends no body.
  char* method = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_METHOD, &method) == CURLE_OK && method) {
    transaction.method = method;
  }
  // The connection's protocol, as its TLS handshake settled it.
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
    const unsigned char* alpn = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &alpn, &length);
    transaction.protocol =
        std::string_view(reinterpret_cast<const char*>(alpn), alpn ? length : 0) == "h2"
            ? "HTTP/2"
            : "HTTP/1.1";
  }
  recordRequest(transaction);
  samplePhases(/*requestWasSent=*/true);
  transaction.connectionId = connectionName(localPort, transaction.reusedConnection);
  transaction.requestStart = now;
  transaction.requestEnd = now;
  // The server may have the request before this pass ends, and act on it
  // (answer, or hold it until the service runs out of time): from here on
  // the record says it went out.
  transaction.waitingFor = "the answer";
  publishNow();
}

void CurlTaskRecorder::recordRequest(Transaction& transaction) {
  if (body_ && transaction.method != "GET" && transaction.method != "HEAD") {
    transaction.requestBody = body_;
    transaction.requestBodyTruncated = bodyTruncated_;
  }
  const std::string_view url = transaction.url;
  // curl writes its own Host, User-Agent and Accept unless the program set
  // them, then the program's fields, then the body's length.
  const auto programSets = [this](std::string_view name) {
    return std::any_of(fields_.begin(), fields_.end(), [name](const auto& field) {
      return equalsIgnoringASCIICase(field.first, name);
    });
  };
  Transaction::Headers& headers = transaction.requestHeaders;
  headers.clear();
  // curl's own fields (at most four pseudo-header fields and two more),
  // the program's, and the body's length, without growing.
  headers.reserve(fields_.size() + 7);
  std::size_t used = 0;
  bool& truncated = transaction.headersTruncated;
  if (transaction.protocol == "HTTP/2") {
    // HTTP/2 carries the request line and Host as pseudo-header fields, in
    // the order curl writes them.
    constexpr std::string_view kScheme = "https://";
    const std::string_view rest = url.substr(std::min(url.size(), kScheme.size()));
    std::string_view path = rest.substr(std::min(rest.size(), rest.find_first_of("/?#")));
    path = path.substr(0, path.find('#'));
    const std::string target =
        path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
    addHeader(":method", transaction.method, headers, used, truncated);
    addHeader(":path", target, headers, used, truncated);
    addHeader(":scheme", "https", headers, used, truncated);
    addHeader(":authority", hostField(url), headers, used, truncated);
  } else if (!programSets("Host")) {
    addHeader("Host", hostField(url), headers, used, truncated);
  }
  // A task that never reached curl has no User-Agent yet.
  if (!programSets("User-Agent") && !userAgent_.empty()) {
    addHeader("User-Agent", userAgent_, headers, used, truncated);
  }
  if (!programSets("Accept")) addHeader("Accept", "*/*", headers, used, truncated);
  for (const auto& [name, value] : fields_) addHeader(name, value, headers, used, truncated);
  if (transaction.requestBody && !programSets("Content-Length")) {
    char length[24];
    std::snprintf(length, sizeof length, "%zu", body_ ? bodyLength_ : 0);
    addHeader("Content-Length", length, headers, used, truncated);
  }
}

void CurlTaskRecorder::headerReceived(std::string_view line) {
  Transaction& transaction = current();
  line = trimLineEnd(line);
  if (line.substr(0, 5) == "HTTP/") {
    // A status line starts the answer's head, also after an interim answer.
    const std::size_t space = line.find(' ');
    transaction.protocol = std::string(line.substr(0, space));
    long status = 0;
    if (space != std::string_view::npos) {
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
    }
    transaction.statusCode = status;
    // The reason phrase follows the code and one space.
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    const std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
    transaction.statusText = std::string(reason.substr(0, CurlTaskRecorder::kMaximumReasonBytes));
    transaction.responseHeaders.clear();
    responseHeaderBytes_ = 0;
    if (!transaction.responseStart) transaction.responseStart = Clock::now();
    waitFor("the rest of the answer");
    return;
  }
  if (!line.empty()) {
    addHeaderLine(line, transaction.responseHeaders, responseHeaderBytes_,
                  transaction.headersTruncated);
  }
}

void CurlTaskRecorder::receivedBody(const char* bytes, std::size_t length) {
  Transaction& transaction = current();
  transaction.responseBodyBytes += length;
  if (appendCapped(transaction.responseBody, std::string_view(bytes, length),
                   Transaction::kMaximumBodyBytes)) {
    transaction.responseBodyTruncated = true;
  }
}

void CurlTaskRecorder::samplePhases(bool requestWasSent) {
  if (!easy_) return;
  Totals now;
  curl_easy_getinfo(easy_, CURLINFO_NAMELOOKUP_TIME_T, &now.nameLookup);
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &now.connect);
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &now.tlsHandshake);
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &now.preTransfer);
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &now.connects);
  const Totals before = std::exchange(totals_, now);
  Transaction& transaction = current();
  const Clock::time_point start = transaction.fetchStart;
  const bool newConnection = now.connects > before.connects;
  transaction.reusedConnection = requestWasSent && !newConnection;
  char* address = nullptr;
  long port = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address && *address) {
    transaction.remoteAddress = address;
    if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) {
      transaction.remotePort = int(port);
    }
  }
  if (requestWasSent && !newConnection) return;
  // A phase that took place shows as growth of its total.
  if (now.nameLookup > before.nameLookup) {
    transaction.domainLookupStart = start;
    transaction.domainLookupEnd = after(start, now.nameLookup - before.nameLookup);
  }
  if (now.connect > before.connect) {
    transaction.connectStart = transaction.domainLookupEnd.value_or(start);
    transaction.connectEnd = after(start, now.connect - before.connect);
  }
  if (now.tlsHandshake > before.tlsHandshake) {
    transaction.secureConnectionStart = transaction.connectEnd.value_or(start);
    transaction.secureConnectionEnd = after(start, now.tlsHandshake - before.tlsHandshake);
  }
}

void CurlTaskRecorder::finished(CURL* easy, std::optional<URLError> error, CURLcode transport,
                                std::chrono::steady_clock::duration idleLimit) {
  if (metrics_.completed || metrics_.transactions.empty()) return;
  Transaction& transaction = current();
  const Clock::time_point now = Clock::now();
  if (easy && !requestSent_) samplePhases(/*requestWasSent=*/false);
  if (!requestSent_) {
    // Connecting ran from the name's lookup to the handshake, or to the
    // failure when it never connected.
    if (transaction.domainLookupEnd && !transaction.connectStart) {
      transaction.connectStart = transaction.domainLookupEnd;
      if (!transaction.connectEnd) transaction.connectEnd = now;
    }
    if (transaction.secureConnectionStart && !transaction.secureConnectionEnd) {
      transaction.secureConnectionEnd = now;
    }
    // Never sent: the record holds what the session would have sent, so a
    // replay of it carries the request.
    recordRequest(transaction);
  }
  if (transaction.responseStart && !transaction.responseEnd) {
    transaction.responseEnd = now;
  }
  transaction.endedAt = now;
  Transaction& first = metrics_.transactions.front();
  if (first.roomWaitStart && !first.roomWaitEnd) first.roomWaitEnd = now;
  if (transport == CURLE_PEER_FAILED_VERIFICATION && peerCertificate_) {
    transaction.peerCertificate = peerCertificate_->describe();
  }
  if (error) {
    long systemError = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &systemError);
    transaction.error =
        describeTransferError(*error, transport, errorText_, systemError, idleLimit);
    // A peer that took the connection and never finished the handshake.
    if (*error == URLError::timedOut && transaction.waitingFor == "the TLS handshake") {
      transaction.error = "the TLS handshake stalled: " + transaction.error;
    }
    // A cancel says what the task was still waiting for: the one who
    // cancelled (a service out of time) may have let the record go first.
    if (*error == URLError::cancelled && !transaction.waitingFor.empty()) {
      transaction.error += " while waiting for " + transaction.waitingFor;
    }
  }
  metrics_.completed = true;
  transaction.waitingFor.clear();
  // The final record supersedes any change not yet published.
  forgetChanges();
  activity_->updateTask(slot_, std::move(metrics_));
}

void CurlTaskRecorder::waitFor(const char* phase) {
  if (current().waitingFor == phase) return;
  current().waitingFor = phase;
  if (unpublished_ || metrics_.completed) return;
  unpublished_ = true;
  tUnpublished.push_back(this);
}

std::string describeTransferError(URLError error, CURLcode transport, std::string_view curlReason,
                                  long systemError, std::chrono::steady_clock::duration idleLimit) {
  std::string reason(curlReason.empty() && transport != CURLE_OK ? curl_easy_strerror(transport)
                                                                 : curlReason);
  auto with = [&reason](std::string step) { return reason.empty() ? step : step + ": " + reason; };
  switch (error) {
    case URLError::cancelled:
      return "cancelled";
    case URLError::timedOut:
      return "no data for " + seconds(idleLimit);
    case URLError::responseTooLarge:
      return "reply longer than 1 MiB";
    case URLError::badURL:
      return with("bad URL");
    case URLError::unsupportedURL:
      // The session ends the answer's head itself (a failed write) when its
      // redirect names credentials.
      if (transport == CURLE_WRITE_ERROR) {
        return "redirect not followed: its location carries a user name or password";
      }
      return with("unsupported URL (only https is spoken)");
    case URLError::tooManyRedirects:
      return with("too many redirects");
    case URLError::cannotConnect:
      if (transport == CURLE_COULDNT_RESOLVE_HOST) return with("could not resolve the host");
      if (systemError != 0)
        return "could not connect: " + std::string(std::strerror(int(systemError)));
      return with("could not connect");
    case URLError::secureConnectionFailed: {
      if (transport != CURLE_PEER_FAILED_VERIFICATION) return with("TLS handshake failed");
      if (reason.find("subject name") != std::string::npos) return with("host name mismatch");
      reason = std::string(withoutPrefix(reason, "SSL certificate problem: "));
      return with("certificate verify failed");
    }
    case URLError::networkConnectionLost:
      return with("connection lost");
    case URLError::other:
      break;
  }
  return with("transfer failed");
}
