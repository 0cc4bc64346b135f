// A session on the libcurl multi interface. A session is one multi handle
// driven by one callback thread of its own; every transfer of the session
// runs on that thread, and so does every completion. Other threads only
// queue work (start, cancel, close) under the session's lock and wake the
// thread with curl_multi_wakeup, once for all the work queued since the
// thread last took it. Like the phone platform's session, a session
// retains each task it made until the task has completed: a task that is
// never resumed is completed as cancelled when the session goes away.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/ThreadAnnotations.h"
#include "platform/Foundation/URLSession.h"
#include "platform/Foundation/curl/CurlScheduler.h"
#include "platform/Foundation/curl/CurlTransfer.h"
#include "platform/Foundation/curl/URLSessionTesting.h"

// What a session's callback thread does before it takes any work: nothing,
// or pay the TLS library's first-use costs on itself (see TLSWarmUp), as a
// session started ahead of its first request does: the library keeps part
// of them per thread, so a warm-up on another thread leaves them to the
// first handshake here. Work queued meanwhile waits for the warm-up.
enum class CurlSessionStart { plain, warmedUp };

// The shared part of a session: what the URLSession object, the tasks (weakly)
// and the callback thread (strongly, while it runs) refer to.
class CurlSessionCore final : public std::enable_shared_from_this<CurlSessionCore> {
 public:
  static std::shared_ptr<CurlSessionCore> start(URLSessionConfiguration configuration,
                                                URLSessionMultiFault fault = nullptr,
                                                CurlSessionStart how = CurlSessionStart::plain);

  CurlSessionCore(URLSessionConfiguration configuration, URLSessionMultiFault fault);
  ~CurlSessionCore();
  CurlSessionCore(const CurlSessionCore&) = delete;
  CurlSessionCore& operator=(const CurlSessionCore&) = delete;

  std::shared_ptr<URLSessionDataTask> makeTask(URLRequest request,
                                               URLSessionDataTaskCompletion completion)
      EXCLUDES(lock_);
  void resume(const CurlTransfer& transfer) EXCLUDES(lock_);
  void cancel(const CurlTransfer& transfer) EXCLUDES(lock_);

  // Completes every task not yet completed as cancelled, on the callback
  // thread, and waits for that thread to end (unless called on it).
  void close() EXCLUDES(lock_);

 private:
  struct Task {
    std::shared_ptr<CurlTransfer> transfer;
    bool resumed = false;
    bool cancelRequested = false;
  };

  void run(CurlSessionStart how) EXCLUDES(lock_);
  void completeAll() EXCLUDES(lock_);
  // Attaches the waiting transfers that have room (see CurlScheduler).
  void attachWaiting() EXCLUDES(lock_);
  // Fails every attached transfer: after the multi interface itself has
  // failed, none of their states can be trusted.
  void failAttached() EXCLUDES(lock_);
  // The multi interface's result for `call`, or the injected fault's.
  CURLMcode checked(URLSessionMultiCall call, CURLMcode result) const;
  void begin(CurlTransfer& transfer) EXCLUDES(lock_);
  void collectFinishedTransfers() EXCLUDES(lock_);
  void enforceIdleDeadlines() EXCLUDES(lock_);
  int pollTimeoutMilliseconds() const;
  // The one finish routine: detaches the transport, forgets the task and
  // runs its completion, outside the lock. Does nothing the second time.
  void finish(CurlTransfer& transfer, CurlTransferOutcome outcome) EXCLUDES(lock_);
  // A finished transfer's handle, reset and kept for a later transfer while
  // there is room, cleaned up otherwise.
  void recycle(CurlEasyPointer easy);
  // A spare handle, or a new one (null when libcurl cannot make one).
  CurlEasyPointer takeEasyHandle();

  // Set up once; used on the callback thread (curl_multi_wakeup from any).
  CURLM* const multi_;
  CURLSH* const share_;
  // Every root the session trusts; shared with other sessions of the same
  // trust, and with the process this one was forked from.
  const std::shared_ptr<X509_STORE> trustStore_;
  const URLSessionMultiFault fault_;
  std::thread thread_;

  // Callback thread only.
  CurlScheduler scheduler_;
  CurlURLCache urls_;
  // Easy handles ready for the next transfers, most recently used last: the
  // first one made as the thread starts (a session started ahead of its
  // first request, as in a process started ahead of its push, has it made
  // before the request comes), then each finished transfer's handle, reset
  // to libcurl's defaults, up to kMaximumSpareHandles. A transfer takes one
  // rather than making its own; reset keeps no option, header, body or
  // callback of the transfer before.
  std::vector<CurlEasyPointer> spares_;

  NSLock lock_;
  std::unordered_map<const CurlTransfer*, Task> tasks_ GUARDED_BY(lock_);
  std::vector<std::shared_ptr<CurlTransfer>> startQueue_ GUARDED_BY(lock_);
  std::vector<std::shared_ptr<CurlTransfer>> cancelQueue_ GUARDED_BY(lock_);
  bool closing_ GUARDED_BY(lock_) = false;
};

class CurlSession final : public URLSession {
 public:
  explicit CurlSession(URLSessionConfiguration configuration, URLSessionMultiFault fault = nullptr,
                       CurlSessionStart how = CurlSessionStart::plain)
      : core_(CurlSessionCore::start(std::move(configuration), std::move(fault), how)) {}
  ~CurlSession() override { core_->close(); }

  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(
      URLRequest request, URLSessionDataTaskCompletion completion) override {
    return core_->makeTask(std::move(request), std::move(completion));
  }

 private:
  const std::shared_ptr<CurlSessionCore> core_;
};
