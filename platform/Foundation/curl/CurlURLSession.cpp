// The lifecycle of a libcurl session's tasks: made, resumed, scheduled,
// attached, cancelled and finished, all on the session's callback thread.
#include "platform/Foundation/curl/CurlURLSession.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <thread>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/curl/CurlEasySetup.h"
#include "platform/Foundation/curl/CurlRequest.h"
#include "platform/Foundation/curl/CurlTrustStoreCache.h"
#include "platform/Foundation/curl/TLSWarmUp.h"

namespace {

// After the multi interface itself fails, the callback thread waits this long
// before it drives the transfers again, so that a failure that persists is
// retried a few times a second rather than in a busy loop.
constexpr std::chrono::milliseconds kMultiFailureBackoff{50};
// Finished transfers' easy handles kept for later ones: enough for the
// transfers that finish in one pass of the multi handle at steady
// throughput to hand theirs to the ones that start next, few enough that the
// handles' buffers stay a small part of the extension's memory.
constexpr std::size_t kMaximumSpareHandles = 8;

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
  spares_.clear();
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
  curl_global_cleanup();
}

std::shared_ptr<CurlSessionCore> CurlSessionCore::start(URLSessionConfiguration configuration,
                                                        URLSessionMultiFault fault,
                                                        CurlSessionStart how) {
  auto core = std::make_shared<CurlSessionCore>(std::move(configuration), std::move(fault));
  core->thread_ = std::thread([core, how] { core->run(how); });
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

// Work queued while earlier work still waits is taken with it: whoever
// queued that earlier work woke the thread after queuing it, and the thread
// takes both queues whole, under the lock, after it wakes. Only work that
// finds both queues empty wakes the thread.
void CurlSessionCore::resume(const CurlTransfer& transfer) {
  bool wake = false;
  {
    NSLockGuard guard(lock_);
    auto found = tasks_.find(&transfer);
    if (found == tasks_.end() || found->second.resumed || found->second.cancelRequested) {
      return;
    }
    found->second.resumed = true;
    wake = startQueue_.empty() && cancelQueue_.empty();
    startQueue_.push_back(found->second.transfer);
  }
  if (wake) curl_multi_wakeup(multi_);
}

void CurlSessionCore::cancel(const CurlTransfer& transfer) {
  bool wake = false;
  {
    NSLockGuard guard(lock_);
    auto found = tasks_.find(&transfer);
    if (found == tasks_.end() || found->second.cancelRequested) return;
    found->second.cancelRequested = true;
    wake = startQueue_.empty() && cancelQueue_.empty();
    cancelQueue_.push_back(found->second.transfer);
  }
  if (wake) curl_multi_wakeup(multi_);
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

void CurlSessionCore::run(CurlSessionStart how) {
  // Whatever it achieves, the warm-up leaves nothing a transfer depends on.
  // What it freed (both of its ends' buffers, contexts and keys) is handed
  // back: the state the TLS library keeps for this thread stays, and the
  // first handshake makes its own pages, only as far as it needs them.
  if (how == CurlSessionStart::warmedUp) {
    TLSWarmUp::run();
    (void)::malloc_trim(0);
  }
  // Made before any transfer asks (none if it cannot be: begin makes one).
  recycle(CurlEasyPointer(curl_easy_init()));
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
    for (std::shared_ptr<CurlTransfer>& transfer : toStart) scheduler_.enqueue(std::move(transfer));
    toCancel.clear();
    toStart.clear();
    attachWaiting();

    int running = 0;
    const CURLMcode performed =
        checked(URLSessionMultiCall::perform, curl_multi_perform(multi_, &running));
    collectFinishedTransfers();
    if (performed != CURLM_OK) failAttached();
    scheduler_.noteEstablishedConnections();
    enforceIdleDeadlines();
    // Transfers attached here are due at once: curl's timeout is then zero.
    attachWaiting();
    // What the pass changed in the records is seen while the thread waits.
    CurlTaskRecorder::publishChanges();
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
      scheduler_.clear();
      return;
    }
    for (const std::shared_ptr<CurlTransfer>& transfer : remaining) {
      finish(*transfer, CurlTransferOutcome::failure(URLError::cancelled));
    }
  }
}

void CurlSessionCore::failAttached() {
  const std::vector<CurlTransfer*> attached = scheduler_.attachedTransfers();
  for (CurlTransfer* transfer : attached)
    finish(*transfer, CurlTransferOutcome::failure(URLError::other));
}

CURLMcode CurlSessionCore::checked(URLSessionMultiCall call, CURLMcode result) const {
  if (!fault_) return result;
  const int injected = fault_(call);
  return injected != CURLM_OK ? CURLMcode(injected) : result;
}

void CurlSessionCore::attachWaiting() {
  scheduler_.attachWaiting([this](CurlTransfer& transfer) { begin(transfer); });
}

void CurlSessionCore::begin(CurlTransfer& transfer) {
  if (transfer.finished_) return;
  std::variant<CurlURLPointer, URLError> url = urls_.make(transfer.request_.url);
  if (auto* error = std::get_if<URLError>(&url)) {
    finish(transfer, CurlTransferOutcome::failure(*error));
    return;
  }
  transfer.url_ = std::move(std::get<CurlURLPointer>(url));
  transfer.easy_ = takeEasyHandle();
  if (!transfer.easy_ || !configureEasyHandle(transfer, share_, trustStore_.get()) ||
      curl_multi_add_handle(multi_, transfer.easy_.get()) != CURLM_OK) {
    finish(transfer, CurlTransferOutcome::failure(URLError::other));
    return;
  }
  scheduler_.attached(transfer);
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
  for (CurlTransfer* transfer : scheduler_.attachedTransfers()) {
    if (transfer->idleDeadline() <= now) expired.push_back(transfer);
  }
  scheduler_.forEachWaiting([&expired, now](CurlTransfer& transfer) {
    if (transfer.idleDeadline() <= now) expired.push_back(&transfer);
  });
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
  for (const CurlTransfer* transfer : scheduler_.attachedTransfers()) wakeBy(*transfer);
  scheduler_.forEachWaiting(wakeBy);
  return int(std::clamp<long long>(timeout, 0, INT_MAX));
}

void CurlSessionCore::finish(CurlTransfer& transfer, CurlTransferOutcome outcome) {
  if (transfer.finished_) return;
  transfer.finished_ = true;
  if (transfer.attached_) {
    scheduler_.detached(transfer);
    curl_multi_remove_handle(multi_, transfer.easy_.get());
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
  // The handle may still report to the recorder while it is reset or
  // cleaned up.
  recycle(std::move(transfer.easy_));
  transfer.recorder_.reset();
  transfer.url_.reset();
  transfer.headers_.reset();
  std::string().swap(transfer.body_);
  retained.reset();  // `transfer` may be gone from here on.
  // The completion sees its activity's other running tasks as they stand.
  if (activity) CurlTaskRecorder::publishChangesOf(*activity);
  Activity::Scope scope(activity);
  if (completion) {
    std::move(completion)(std::move(outcome.data), std::move(outcome.response), outcome.error);
  }
}

void CurlSessionCore::recycle(CurlEasyPointer easy) {
  if (!easy || spares_.size() >= kMaximumSpareHandles) return;
  curl_easy_reset(easy.get());
  spares_.push_back(std::move(easy));
}

CurlEasyPointer CurlSessionCore::takeEasyHandle() {
  if (spares_.empty()) return CurlEasyPointer(curl_easy_init());
  CurlEasyPointer easy = std::move(spares_.back());
  spares_.pop_back();
  return easy;
}
