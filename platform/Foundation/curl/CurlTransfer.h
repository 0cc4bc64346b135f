// One data task of a libcurl session, and what its transfer hands back.
// Made by the session on any thread; from then on its request, completion
// and transport state are touched only by the session's callback thread,
// and `resume` and `cancel` only queue work with the session, which they
// hold weakly: once the session is gone they do nothing.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/URLSession.h"
#include "platform/Foundation/curl/CurlRequest.h"
#include "platform/Foundation/curl/CurlTaskRecorder.h"

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasyPointer = std::unique_ptr<CURL, CurlEasyDeleter>;

// What a finished transfer hands to its completion.
struct CurlTransferOutcome {
  static CurlTransferOutcome failure(URLError error) {
    return CurlTransferOutcome{std::nullopt, nullptr, error};
  }

  std::optional<std::string> data;
  std::shared_ptr<const URLResponse> response;
  std::optional<URLError> error;
  // curl's own result, where curl ran the transfer to its end.
  CURLcode transport = CURLE_OK;
};

class CurlSessionCore;

// One data task. The request, the completion and the transport state are
// touched only by the session's callback thread once the task is created;
// the task's lifecycle flags live in the session, under its lock.
class CurlTransfer final : public URLSessionDataTask {
 public:
  // Larger bodies are refused: the extension's process must stay small.
  static constexpr std::size_t kMaximumBodySize = 1 << 20;

  // Carries the activity current on the calling thread, and records the
  // transfer into it.
  CurlTransfer(std::weak_ptr<CurlSessionCore> session, URLRequest request,
               URLSessionDataTaskCompletion completion)
      : session_(std::move(session)),
        request_(std::move(request)),
        completion_(std::move(completion)),
        activity_(Activity::current()),
        recorder_(CurlTaskRecorder::make(activity_, request_)) {}

  void resume() override;
  void cancel() override;
  // Callback thread: curl starts the TLS handshake of a new connection for
  // this transfer, which its record shows as the phase it waits for.
  void handshakeStarting() {
    if (recorder_) recorder_->handshakeStarting();
  }

  // Has the transfer's record keep the certificate the peer presents on
  // `context`'s handshakes; for the TLS set-up, on the callback thread.
  void watchHandshake(SSL_CTX* context) {
    if (recorder_) recorder_->watchHandshake(context);
  }

 private:
  friend class CurlSessionCore;
  friend class CurlScheduler;
  friend bool configureEasyHandle(CurlTransfer& transfer, CURLSH* share, X509_STORE* trustStore);

  static std::size_t receiveBody(char* bytes, std::size_t size, std::size_t count, void* transfer);
  static std::size_t receiveHeader(char* bytes, std::size_t size, std::size_t count,
                                   void* transfer);
  static int reportProgress(void* transfer, curl_off_t downloadTotal, curl_off_t downloaded,
                            curl_off_t uploadTotal, curl_off_t uploaded);

  void noteActivity() { lastActivity_ = std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point idleDeadline() const {
    if (idleWhenHeld_) return std::chrono::steady_clock::time_point::max();
    return lastActivity_ + idleLimit_;
  }
  // Stops and restarts the idle clock of a waiting transfer, keeping the
  // idle time it had when stopped.
  void holdIdleClock(std::chrono::steady_clock::time_point now) {
    if (!idleWhenHeld_) idleWhenHeld_ = now - lastActivity_;
  }
  void runIdleClock(std::chrono::steady_clock::time_point now) {
    if (!idleWhenHeld_) return;
    lastActivity_ = now - *idleWhenHeld_;
    idleWhenHeld_.reset();
  }

  const std::weak_ptr<CurlSessionCore> session_;

  // Callback thread only.
  URLRequest request_;
  URLSessionDataTaskCompletion completion_;
  // The activity the task was made for, current again while its completion
  // runs; the recorder is null when nothing is recorded.
  std::shared_ptr<Activity> activity_;
  std::unique_ptr<CurlTaskRecorder> recorder_;
  bool finished_ = false;
  // Attached to the multi handle (and counted in its origin's `attached`).
  bool attached_ = false;
  std::string origin_;
  // The order of resume across all origins: the oldest waiting transfer is
  // attached first.
  std::uint64_t sequence_ = 0;
  CurlEasyPointer easy_;
  CurlURLPointer url_;
  HeaderListPointer headers_;
  std::string body_;
  bool bodyTooLarge_ = false;
  // The status of the head being received, and whether its redirect was
  // refused for the credentials it carried.
  long headStatus_ = 0;
  bool redirectRefused_ = false;
  std::chrono::steady_clock::duration idleLimit_{};
  std::chrono::steady_clock::time_point lastActivity_;
  // Set while the idle clock is stopped: the idle time when it stopped.
  std::optional<std::chrono::steady_clock::duration> idleWhenHeld_;
  curl_off_t downloaded_ = 0;
  curl_off_t uploaded_ = 0;
};

// The idle limit of a transfer for `request`: its timeout interval, or the
// default one when that is not a positive finite number, bounded.
std::chrono::steady_clock::duration idleLimitFor(const URLRequest& request);
