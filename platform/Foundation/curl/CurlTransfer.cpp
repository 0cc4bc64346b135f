/*
 * Takes in what curl reports while a task's transfer runs, and passes resume and cancel on to the
 * session. The header, body and progress callbacks get the transfer as their opaque pointer and
 * push its idle deadline back. The header callback keeps the status of the current head, which
 * decides whether a later Location field is examined. Callbacks that stop a transfer leave a flag
 * telling why.
 */
#include "platform/Foundation/curl/CurlTransfer.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/Foundation/curl/CurlURLSession.h"

namespace {

constexpr std::chrono::seconds kDefaultTimeoutInterval{60};
// Bounds an interval so that deadline arithmetic cannot overflow.
constexpr std::chrono::hours kLongestTimeoutInterval{24 * 365};

}  // namespace

std::size_t CurlTransfer::receiveBody(char* bytes, std::size_t size, std::size_t count,
                                      void* opaque) {
  auto* transfer = static_cast<CurlTransfer*>(opaque);
  const std::size_t length = size * count;
  transfer->noteActivity();
  if (transfer->recorder_) transfer->recorder_->receivedBody(bytes, length);
  // Subtracting from the cap avoids overflow, and cannot wrap because body_ never grows past it.
  // With 1,048,000 bytes held, 576 more fit and 577 are refused whole.
  if (length > kMaximumBodySize - transfer->body_.size()) {
    transfer->bodyTooLarge_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body_.append(bytes, length);
  return length;
}

std::size_t CurlTransfer::receiveHeader(char* bytes, std::size_t size, std::size_t count,
                                        void* opaque) {
  auto* transfer = static_cast<CurlTransfer*>(opaque);
  const std::size_t length = size * count;
  transfer->noteActivity();
  std::string_view line(bytes, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (transfer->recorder_) transfer->recorder_->headerReceived(line);
  if (line.substr(0, 5) == "HTTP/") {
    // A status line starts a head, also after an interim answer.
    const std::size_t space = line.find(' ');
    transfer->headStatus_ = 0;
    // Reads at most three digits: "HTTP/2 204" gives 2, 20, then 204. Without a space the range is
    // empty and the status stays 0.
    for (const char c : line.substr(space == std::string_view::npos ? line.size() : space + 1, 3)) {
      if (c < '0' || c > '9') break;
      transfer->headStatus_ = transfer->headStatus_ * 10 + (c - '0');
    }
    return length;
  }
  // A redirect is followed only without credentials: curl would send the
  // Location's user name and password to whatever host it names. The
  // transfer ends here, before curl has read the field as a redirect.
  const std::size_t colon = line.find(':');
  if (transfer->headStatus_ / 100 == 3 && colon != std::string_view::npos &&
      equalsIgnoringASCIICase(line.substr(0, colon), "Location")) {
    char* base = nullptr;
    curl_easy_getinfo(transfer->easy_.get(), CURLINFO_EFFECTIVE_URL, &base);
    if (locationCarriesCredentials(base ? base : "", line.substr(colon + 1))) {
      transfer->redirectRefused_ = true;
      // A count other than the line's length makes curl abort the transfer.
      return 0;
    }
  }
  return length;
}

int CurlTransfer::reportProgress(void* opaque, curl_off_t, curl_off_t downloaded, curl_off_t,
                                 curl_off_t uploaded) {
  auto* transfer = static_cast<CurlTransfer*>(opaque);
  // curl also calls this when nothing has moved, so only changed counts may restart the idle
  // clock; otherwise a stalled transfer would never time out.
  if (downloaded != transfer->downloaded_ || uploaded != transfer->uploaded_) {
    transfer->downloaded_ = downloaded;
    transfer->uploaded_ = uploaded;
    transfer->noteActivity();
  }
  return 0;
}

std::chrono::steady_clock::duration idleLimitFor(const URLRequest& request) {
  std::chrono::duration<double> interval = request.timeoutInterval;
  if (!std::isfinite(interval.count()) || interval.count() <= 0) {
    interval = kDefaultTimeoutInterval;
  }
  // Bounded while still a double, because casting a value too large for the clock's integer ticks
  // is undefined.
  interval = std::min<std::chrono::duration<double>>(interval, kLongestTimeoutInterval);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
}

void CurlTransfer::resume() {
  if (std::shared_ptr<CurlSessionCore> session = session_.lock()) session->resume(*this);
}

void CurlTransfer::cancel() {
  if (std::shared_ptr<CurlSessionCore> session = session_.lock()) session->cancel(*this);
}
