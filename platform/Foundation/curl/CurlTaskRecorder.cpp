#include "platform/Foundation/curl/CurlTaskRecorder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

using Transaction = URLSessionTaskTransactionMetrics;
using Clock = std::chrono::system_clock;

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Adds "Name: value" to `headers` while the names and values kept, counted
// in `used`, stay within the cap.
void addHeaderLine(std::string_view line, Transaction::Headers& headers, std::size_t& used,
                   bool& truncated) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  const std::size_t size = colon + value.size();
  if (size > Transaction::kMaximumHeaderBytes - used) {
    truncated = true;
    return;
  }
  used += size;
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

// Appends to `text` what fits under `cap`; true when something was cut.
bool appendCapped(std::string& text, std::string_view bytes, std::size_t cap) {
  const std::size_t room = cap - std::min(cap, text.size());
  text.append(bytes.substr(0, room));
  return bytes.size() > room;
}

Clock::time_point after(Clock::time_point start, curl_off_t microseconds) {
  return start + std::chrono::microseconds(std::max<curl_off_t>(0, microseconds));
}

std::string seconds(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(duration).count());
  return text;
}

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
    : activity_(std::move(activity)), slot_(slot) {
  Transaction& first = metrics_.transactions.emplace_back();
  first.method = request.httpMethod.empty() ? "GET" : request.httpMethod;
  // Credentials in the URL are never sent, and never recorded either.
  if (!request.url.user()) {
    first.url = request.url.absoluteString().substr(0, Transaction::kMaximumHeaderBytes);
  }
  first.fetchStart = Clock::now();
}

void CurlTaskRecorder::waitingForRoom() {
  current().roomWaitStart = Clock::now();
  waitFor("room in the session to start");
}

void CurlTaskRecorder::watchHandshake(SSL_CTX* context) {
  if (!peerCertificate_) peerCertificate_ = std::make_shared<CurlPeerCertificate>();
  CurlPeerCertificate::watch(context, peerCertificate_);
}

bool CurlTaskRecorder::attach(CURL* easy) {
  easy_ = easy;
  current().fetchStart = Clock::now();
  if (current().roomWaitStart) current().roomWaitEnd = current().fetchStart;
  bool ok = curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &CurlTaskRecorder::debug) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_DEBUGDATA, static_cast<void*>(this)) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlTaskRecorder::connected) ==
                CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(this)) == CURLE_OK;
  waitFor("connecting");
  return ok;
}

int CurlTaskRecorder::debug(CURL*, curl_infotype type, char* data, std::size_t size,
                            void* opaque) {
  auto* recorder = static_cast<CurlTaskRecorder*>(opaque);
  const std::string_view bytes(data, size);
  switch (type) {
    case CURLINFO_HEADER_OUT:
      recorder->requestSent(bytes);
      break;
    case CURLINFO_DATA_OUT:
      recorder->bodySent(bytes);
      break;
    case CURLINFO_HEADER_IN:
      recorder->headerReceived(bytes);
      break;
    case CURLINFO_SSL_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
      // Records before the connection is ready are the handshake's; after,
      // they carry the request, which curl reports only once it is written.
      if (!recorder->connected_ && !recorder->requestSent_) recorder->waitFor("the TLS handshake");
      break;
    default:
      break;
  }
  return 0;
}

int CurlTaskRecorder::connected(void* opaque, char*, char*, int, int) {
  auto* recorder = static_cast<CurlTaskRecorder*>(opaque);
  recorder->connected_ = true;
  if (!recorder->requestSent_) recorder->waitFor("the request to go out");
  return CURL_PREREQFUNC_OK;
}

void CurlTaskRecorder::requestSent(std::string_view head) {
  const Clock::time_point now = Clock::now();
  if (requestSent_) {
    // curl follows a redirect: the answer before it has ended.
    Transaction& previous = current();
    if (!previous.responseEnd) previous.responseEnd = now;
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
    transaction.url = std::string(url).substr(0, Transaction::kMaximumHeaderBytes);
  }
  // "METHOD target PROTOCOL", then one field per line up to a blank line.
  const std::size_t lineEnd = std::min(head.find('\n'), head.size());
  const std::string_view requestLine = trimLineEnd(head.substr(0, lineEnd));
  transaction.method = std::string(requestLine.substr(0, requestLine.find(' ')));
  const std::size_t lastSpace = requestLine.rfind(' ');
  if (lastSpace != std::string_view::npos) {
    transaction.protocol = std::string(requestLine.substr(lastSpace + 1));
  }
  transaction.requestHeaders.clear();
  std::size_t used = 0;
  for (std::size_t start = std::min(lineEnd + 1, head.size()); start < head.size();) {
    const std::size_t end = std::min(head.find('\n', start), head.size());
    const std::string_view line = trimLineEnd(head.substr(start, end - start));
    if (line.empty()) break;
    addHeaderLine(line, transaction.requestHeaders, used, transaction.headersTruncated);
    start = end + 1;
  }
  samplePhases(/*requestWasSent=*/true);
  transaction.requestStart = now;
  transaction.requestEnd = now;
  waitFor("the answer");
}

void CurlTaskRecorder::bodySent(std::string_view bytes) {
  Transaction& transaction = current();
  if (!transaction.requestBody) transaction.requestBody.emplace();
  if (appendCapped(*transaction.requestBody, bytes, Transaction::kMaximumBodyBytes)) {
    transaction.requestBodyTruncated = true;
  }
  transaction.requestEnd = Clock::now();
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
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address &&
      *address) {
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
  Transaction& transaction = current();
  if (easy && !requestSent_) samplePhases(/*requestWasSent=*/false);
  if (transaction.responseStart && !transaction.responseEnd) {
    transaction.responseEnd = Clock::now();
  }
  Transaction& first = metrics_.transactions.front();
  if (first.roomWaitStart && !first.roomWaitEnd) first.roomWaitEnd = Clock::now();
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
  publish();
}

void CurlTaskRecorder::waitFor(const char* phase) {
  if (current().waitingFor == phase) return;
  current().waitingFor = phase;
  publish();
}

void CurlTaskRecorder::publish() { activity_->updateTask(slot_, metrics_); }

std::string describeTransferError(URLError error, CURLcode transport, std::string_view curlReason,
                                  long systemError, std::chrono::steady_clock::duration idleLimit) {
  std::string reason(curlReason.empty() && transport != CURLE_OK ? curl_easy_strerror(transport)
                                                                 : curlReason);
  auto with = [&reason](std::string step) {
    return reason.empty() ? step : step + ": " + reason;
  };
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
      if (systemError != 0) return "could not connect: " + std::string(std::strerror(int(systemError)));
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
