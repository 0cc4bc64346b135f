// The lifecycle of a libcurl session's tasks: made, resumed, scheduled,
// attached, cancelled and finished, all on the session's callback thread.
#include "platform/Foundation/curl/CurlURLSession.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <thread>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/curl/CurlRequest.h"
#include "platform/Foundation/curl/CurlTrustStoreCache.h"

namespace {

// Transfers attached to the multi handle at once; later ones wait in the
// session. libcurl walks its list of transfers waiting for a connection on
// every removal, so a burst of thousands attached at once makes every
// completion cost as much as the whole burst. One HTTP/2 connection carries
// this many streams (servers commonly allow 100 to 128), so nothing is lost by
// waiting here instead.
constexpr std::size_t kMaximumAttachedTransfers = 128;
// Transfers to one origin (host and port) attached at once. A quarter of the
// session's room: an origin that accepts and then trickles or stalls holds at
// most this many slots, and the other origins' transfers still start.
constexpr std::size_t kMaximumAttachedTransfersPerOrigin = kMaximumAttachedTransfers / 4;
// After the multi interface itself fails, the callback thread waits this long
// before it drives the transfers again, so that a failure that persists is
// retried a few times a second rather than in a busy loop.
constexpr std::chrono::milliseconds kMultiFailureBackoff{50};

}  // namespace

CurlSessionCore::CurlSessionCore(URLSessionConfiguration configuration, URLSessionMultiFault fault)
    : multi_((curl_global_init(CURL_GLOBAL_DEFAULT), curl_multi_init())),
      share_(curl_share_init()),
      trustStore_(trustStoreFor(configuration)),
      fault_(std::move(fault)) {
  // Every use of the share handle is on the callback thread: no lock needed.
  // Connections are cached by the multi handle itself.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  // No CURLMOPT_MAX_HOST_CONNECTIONS or MAX_TOTAL_CONNECTIONS either: a
  // transfer over such a limit joins the same queue for all origins as a
  // PIPEWAIT one. The session limits what it attaches instead.
}

CurlSessionCore::~CurlSessionCore() {
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
  curl_global_cleanup();
}

std::shared_ptr<CurlSessionCore> CurlSessionCore::start(URLSessionConfiguration configuration,
                                                        URLSessionMultiFault fault) {
  auto core = std::make_shared<CurlSessionCore>(std::move(configuration), std::move(fault));
  core->thread_ = std::thread([core] { core->run(); });
  return core;
}

std::shared_ptr<URLSessionDataTask> CurlSessionCore::makeTask(
    URLRequest request, URLSessionDataTaskCompletion completion) {
  auto transfer =
      std::make_shared<CurlTransfer>(weak_from_this(), std::move(request), std::move(completion));
  NSLockGuard guard(lock_);
  tasks_.emplace(transfer.get(), Task{transfer});
  return transfer;
}

void CurlSessionCore::resume(const CurlTransfer& transfer) {
  {
    NSLockGuard guard(lock_);
    auto found = tasks_.find(&transfer);
    if (found == tasks_.end() || found->second.resumed || found->second.cancelRequested) {
      return;
    }
    found->second.resumed = true;
    startQueue_.push_back(found->second.transfer);
  }
  curl_multi_wakeup(multi_);
}

void CurlSessionCore::cancel(const CurlTransfer& transfer) {
  {
    NSLockGuard guard(lock_);
    auto found = tasks_.find(&transfer);
    if (found == tasks_.end() || found->second.cancelRequested) return;
    found->second.cancelRequested = true;
    cancelQueue_.push_back(found->second.transfer);
  }
  curl_multi_wakeup(multi_);
}

void CurlSessionCore::close() {
  {
    NSLockGuard guard(lock_);
    closing_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Closed from one of its own completions: the thread ends by itself once
    // that completion returns, and keeps the core alive until then.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CurlSessionCore::run() {
  for (;;) {
    std::vector<std::shared_ptr<CurlTransfer>> toCancel;
    std::vector<std::shared_ptr<CurlTransfer>> toStart;
    bool closing = false;
    {
      NSLockGuard guard(lock_);
      toCancel.swap(cancelQueue_);
      toStart.swap(startQueue_);
      closing = closing_;
    }
    for (const std::shared_ptr<CurlTransfer>& transfer : toCancel) {
      finish(*transfer, CurlTransferOutcome::failure(URLError::cancelled));
    }
    if (closing) {
      completeAll();
      return;
    }
    for (std::shared_ptr<CurlTransfer>& transfer : toStart) enqueue(std::move(transfer));
    toCancel.clear();
    toStart.clear();
    attachWaiting();

    int running = 0;
    const CURLMcode performed =
        checked(URLSessionMultiCall::perform, curl_multi_perform(multi_, &running));
    collectFinishedTransfers();
    if (performed != CURLM_OK) failAttached();
    noteEstablishedConnections();
    enforceIdleDeadlines();
    // Transfers attached here are due at once: curl's timeout is then zero.
    attachWaiting();
    const CURLMcode polled =
        checked(URLSessionMultiCall::poll,
                curl_multi_poll(multi_, nullptr, 0, pollTimeoutMilliseconds(), nullptr));
    if (polled != CURLM_OK) {
      // Nothing was waited for: without the pause the thread would spin.
      failAttached();
      std::this_thread::sleep_for(kMultiFailureBackoff);
    }
  }
}

void CurlSessionCore::completeAll() {
  // Completions may create and resume further tasks; they are completed in
  // the next round, until none is left.
  for (;;) {
    std::vector<std::shared_ptr<CurlTransfer>> remaining;
    {
      NSLockGuard guard(lock_);
      startQueue_.clear();
      cancelQueue_.clear();
      for (const auto& [key, task] : tasks_) remaining.push_back(task.transfer);
    }
    if (remaining.empty()) {
      origins_.clear();
      return;
    }
    for (const std::shared_ptr<CurlTransfer>& transfer : remaining) {
      finish(*transfer, CurlTransferOutcome::failure(URLError::cancelled));
    }
  }
}

void CurlSessionCore::enqueue(std::shared_ptr<CurlTransfer> transfer) {
  if (transfer->finished_) return;
  transfer->idleLimit_ = idleLimitFor(transfer->request_);
  // Waiting, connect and TLS handshake report no bytes: until the first byte
  // moves the idle time counts from the start of the transfer.
  transfer->noteActivity();
  transfer->origin_ = originKey(transfer->request_.url);
  transfer->sequence_ = nextSequence_++;
  if (transfer->recorder_) transfer->recorder_->waitingForRoom();
  Origin& origin = origins_[transfer->origin_];
  origin.waiting.push_back(std::move(transfer));
}

void CurlSessionCore::attachWaiting() {
  auto dropFinished = [](Origin& origin) {
    while (!origin.waiting.empty() && origin.waiting.front()->finished_) origin.waiting.pop_front();
  };
  auto hasRoom = [](const Origin& origin) {
    return !origin.opening && origin.attached < kMaximumAttachedTransfersPerOrigin;
  };
  const auto now = std::chrono::steady_clock::now();
  while (active_.size() < kMaximumAttachedTransfers) {
    Origin* next = nullptr;
    for (auto& [key, origin] : origins_) {
      dropFinished(origin);
      if (origin.waiting.empty() || !hasRoom(origin)) continue;
      if (!next || origin.waiting.front()->sequence_ < next->waiting.front()->sequence_) {
        next = &origin;
      }
    }
    if (!next) break;
    std::shared_ptr<CurlTransfer> transfer = std::move(next->waiting.front());
    next->waiting.pop_front();
    transfer->runIdleClock(now);
    begin(*transfer);
  }

  const bool sessionFull = active_.size() >= kMaximumAttachedTransfers;
  for (auto entry = origins_.begin(); entry != origins_.end();) {
    Origin& origin = entry->second;
    dropFinished(origin);
    if (origin.waiting.empty() && origin.attached == 0) {
      entry = origins_.erase(entry);
      continue;
    }
    // The first `room` waiting transfers would be attached now but for the
    // other origins; the rest wait for this origin's own transfers.
    std::size_t room =
        hasRoom(origin) && sessionFull ? kMaximumAttachedTransfersPerOrigin - origin.attached : 0;
    for (const std::shared_ptr<CurlTransfer>& transfer : origin.waiting) {
      if (transfer->finished_) continue;
      if (room > 0) {
        transfer->holdIdleClock(now);
        --room;
      } else {
        transfer->runIdleClock(now);
      }
    }
    ++entry;
  }
}

void CurlSessionCore::noteEstablishedConnections() {
  for (auto& [key, origin] : origins_) {
    if (!origin.opening) continue;
    // Set once the transfer is about to send its request, on a connection
    // of its own or a reused one; libcurl counts it as at least 1 us.
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(origin.opening->easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer) ==
            CURLE_OK &&
        pretransfer > 0) {
      origin.opening = nullptr;
    }
  }
}

void CurlSessionCore::failAttached() {
  const std::vector<CurlTransfer*> attached = active_;
  for (CurlTransfer* transfer : attached)
    finish(*transfer, CurlTransferOutcome::failure(URLError::other));
}

CURLMcode CurlSessionCore::checked(URLSessionMultiCall call, CURLMcode result) const {
  if (!fault_) return result;
  const int injected = fault_(call);
  return injected != CURLM_OK ? CURLMcode(injected) : result;
}

void CurlSessionCore::begin(CurlTransfer& transfer) {
  if (transfer.finished_) return;
  std::variant<CurlURLPointer, URLError> url = makeCurlURL(transfer.request_.url);
  if (auto* error = std::get_if<URLError>(&url)) {
    finish(transfer, CurlTransferOutcome::failure(*error));
    return;
  }
  transfer.url_ = std::move(std::get<CurlURLPointer>(url));
  transfer.easy_.reset(curl_easy_init());
  if (!transfer.easy_ || !configure(transfer) ||
      curl_multi_add_handle(multi_, transfer.easy_.get()) != CURLM_OK) {
    finish(transfer, CurlTransferOutcome::failure(URLError::other));
    return;
  }
  transfer.attached_ = true;
  active_.push_back(&transfer);
  Origin& origin = origins_[transfer.origin_];
  if (origin.attached++ == 0) origin.opening = &transfer;
}

void CurlSessionCore::collectFinishedTransfers() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* opaque = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &opaque);
    auto* transfer = static_cast<CurlTransfer*>(opaque);
    const CURLcode result = message->data.result;
    if (result != CURLE_OK) {
      const URLError error = result != CURLE_WRITE_ERROR  ? errorForCurlCode(result)
                             : transfer->bodyTooLarge_    ? URLError::responseTooLarge
                             : transfer->redirectRefused_ ? URLError::unsupportedURL
                                                          : errorForCurlCode(result);
      CurlTransferOutcome outcome = CurlTransferOutcome::failure(error);
      outcome.transport = result;
      finish(*transfer, std::move(outcome));
      continue;
    }
    long statusCode = 0;
    curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &statusCode);
    finish(*transfer,
           CurlTransferOutcome{std::move(transfer->body_),
                               std::make_shared<HTTPURLResponse>(statusCode), std::nullopt});
  }
}

void CurlSessionCore::enforceIdleDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<CurlTransfer*> expired;
  for (CurlTransfer* transfer : active_) {
    if (transfer->idleDeadline() <= now) expired.push_back(transfer);
  }
  for (const auto& [key, origin] : origins_) {
    for (const std::shared_ptr<CurlTransfer>& transfer : origin.waiting) {
      if (!transfer->finished_ && transfer->idleDeadline() <= now) {
        expired.push_back(transfer.get());
      }
    }
  }
  for (CurlTransfer* transfer : expired)
    finish(*transfer, CurlTransferOutcome::failure(URLError::timedOut));
}

int CurlSessionCore::pollTimeoutMilliseconds() const {
  long curlTimeout = -1;
  curl_multi_timeout(multi_, &curlTimeout);
  // Nothing to wait for: sleep until woken.
  long long timeout = curlTimeout < 0 ? INT_MAX : curlTimeout;
  const auto now = std::chrono::steady_clock::now();
  auto wakeBy = [&timeout, now](const CurlTransfer& transfer) {
    const auto remaining = transfer.idleDeadline() - now;
    // Rounded up, so that the thread does not wake just before the deadline.
    const long long milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    timeout = std::min(timeout, std::max(0LL, milliseconds));
  };
  for (const CurlTransfer* transfer : active_) wakeBy(*transfer);
  for (const auto& [key, origin] : origins_) {
    for (const std::shared_ptr<CurlTransfer>& transfer : origin.waiting) {
      if (!transfer->finished_) wakeBy(*transfer);
    }
  }
  return int(std::clamp<long long>(timeout, 0, INT_MAX));
}

void CurlSessionCore::finish(CurlTransfer& transfer, CurlTransferOutcome outcome) {
  if (transfer.finished_) return;
  transfer.finished_ = true;
  if (transfer.attached_) {
    transfer.attached_ = false;
    curl_multi_remove_handle(multi_, transfer.easy_.get());
    std::erase(active_, &transfer);
    auto origin = origins_.find(transfer.origin_);
    if (origin != origins_.end()) {
      --origin->second.attached;
      if (origin->second.opening == &transfer) origin->second.opening = nullptr;
    }
  }
  URLSessionDataTaskCompletion completion = std::move(transfer.completion_);

  std::shared_ptr<CurlTransfer> retained;
  {
    NSLockGuard guard(lock_);
    auto found = tasks_.find(&transfer);
    if (found != tasks_.end()) {
      // A cancel that returned before this point wins over any result.
      if (found->second.cancelRequested)
        outcome = CurlTransferOutcome::failure(URLError::cancelled);
      retained = std::move(found->second.transfer);
      tasks_.erase(found);
    }
  }
  // The record is final before anyone learns of the outcome.
  if (transfer.recorder_) {
    transfer.recorder_->finished(transfer.easy_.get(), outcome.error, outcome.transport,
                                 transfer.idleLimit_);
  }
  const std::shared_ptr<Activity> activity = std::move(transfer.activity_);
  // The handle may still report to the recorder while it is cleaned up.
  transfer.easy_.reset();
  transfer.recorder_.reset();
  transfer.url_.reset();
  transfer.headers_.reset();
  std::string().swap(transfer.body_);
  retained.reset();  // `transfer` may be gone from here on.
  Activity::Scope scope(activity);
  if (completion) {
    std::move(completion)(std::move(outcome.data), std::move(outcome.response), outcome.error);
  }
}
