// URLSession on the libcurl multi interface.
//
// A session is one multi handle driven by one callback thread of its own;
// every transfer of the session runs on that thread, and so does every
// completion. Other threads only queue work (start, cancel, close) under the
// session's lock and wake the thread with curl_multi_wakeup. Like the phone
// platform's session, a session retains each task it made until the task has
// completed: a task that is never resumed is completed as cancelled when the
// session goes away.
#include "platform/Foundation/URLSession.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <deque>
#include <thread>
#include <unordered_map>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/BundleVersion.h"
#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/ThreadAnnotations.h"
#include "platform/Foundation/curl/CurlRequest.h"
#include "platform/Foundation/curl/CurlTaskRecorder.h"
#include "platform/Foundation/curl/TLSWarmUp.h"
#include "platform/Foundation/curl/TrustAnchors.h"
#include "platform/Foundation/curl/URLSessionTesting.h"

namespace {

// Larger bodies are refused: the extension's process must stay small.
constexpr std::size_t kMaximumBodySize = 1 << 20;
constexpr long kMaximumRedirects = 20;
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
constexpr std::chrono::seconds kDefaultTimeoutInterval{60};
// Bounds an interval so that deadline arithmetic cannot overflow.
constexpr std::chrono::hours kLongestTimeoutInterval{24 * 365};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPointer = std::unique_ptr<CURL, EasyDeleter>;

// What a finished transfer hands to its completion.
struct Outcome {
  static Outcome failure(URLError error) { return Outcome{std::nullopt, nullptr, error}; }

  std::optional<std::string> data;
  std::shared_ptr<const URLResponse> response;
  std::optional<URLError> error;
  // curl's own result, where curl ran the transfer to its end.
  CURLcode transport = CURLE_OK;
};

// "RavelwickWake/1.0 libcurl/7.88.1": the app and the HTTP library that
// speaks for it, sent unless the request names its client itself.
const std::string& defaultUserAgent() {
  static const std::string agent = std::string(kBundleName) + "/" + kBundleVersion + " libcurl/" +
                                   curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

class SessionCore;

// One data task. The request, the completion and the transport state are
// touched only by the session's callback thread once the task is created;
// the task's lifecycle flags live in the session, under its lock.
class Transfer final : public URLSessionDataTask {
 public:
  // Carries the activity current on the calling thread, and records the
  // transfer into it.
  Transfer(std::weak_ptr<SessionCore> session, URLRequest request,
           URLSessionDataTaskCompletion completion)
      : session_(std::move(session)),
        request_(std::move(request)),
        completion_(std::move(completion)),
        activity_(Activity::current()),
        recorder_(CurlTaskRecorder::make(activity_, request_)) {}

  void resume() override;
  void cancel() override;

 private:
  friend class SessionCore;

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

  const std::weak_ptr<SessionCore> session_;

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
  EasyPointer easy_;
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

std::size_t Transfer::receiveBody(char* bytes, std::size_t size, std::size_t count, void* opaque) {
  auto* transfer = static_cast<Transfer*>(opaque);
  const std::size_t length = size * count;
  transfer->noteActivity();
  if (transfer->recorder_) transfer->recorder_->receivedBody(bytes, length);
  if (length > kMaximumBodySize - transfer->body_.size()) {
    transfer->bodyTooLarge_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body_.append(bytes, length);
  return length;
}

std::size_t Transfer::receiveHeader(char* bytes, std::size_t size, std::size_t count,
                                    void* opaque) {
  auto* transfer = static_cast<Transfer*>(opaque);
  const std::size_t length = size * count;
  transfer->noteActivity();
  std::string_view line(bytes, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (transfer->recorder_) transfer->recorder_->headerReceived(line);
  if (line.substr(0, 5) == "HTTP/") {
    // A status line starts a head, also after an interim answer.
    const std::size_t space = line.find(' ');
    transfer->headStatus_ = 0;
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
      return 0;
    }
  }
  return length;
}

int Transfer::reportProgress(void* opaque, curl_off_t, curl_off_t downloaded, curl_off_t,
                             curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(opaque);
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
  interval = std::min<std::chrono::duration<double>>(interval, kLongestTimeoutInterval);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
}

// The shared part of a session: what the URLSession object, the tasks (weakly)
// and the callback thread (strongly, while it runs) refer to.
class SessionCore final : public std::enable_shared_from_this<SessionCore> {
 public:
  static std::shared_ptr<SessionCore> start(URLSessionConfiguration configuration,
                                            URLSessionMultiFault fault = nullptr);

  SessionCore(URLSessionConfiguration configuration, URLSessionMultiFault fault);
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  std::shared_ptr<URLSessionDataTask> makeTask(URLRequest request,
                                               URLSessionDataTaskCompletion completion)
      EXCLUDES(lock_);
  void resume(const Transfer& transfer) EXCLUDES(lock_);
  void cancel(const Transfer& transfer) EXCLUDES(lock_);

  // Completes every task not yet completed as cancelled, on the callback
  // thread, and waits for that thread to end (unless called on it).
  void close() EXCLUDES(lock_);

 private:
  struct Task {
    std::shared_ptr<Transfer> transfer;
    bool resumed = false;
    bool cancelRequested = false;
  };

  // The transfers of one origin, on the callback thread.
  struct Origin {
    // Resumed and not yet attached, in order; a finished one is skipped when
    // its turn comes.
    std::deque<std::shared_ptr<Transfer>> waiting;
    std::size_t attached = 0;
    // The attached transfer that is opening the origin's first connection.
    // Until it has one, no other transfer to the origin is attached: a
    // second one then finds that connection and multiplexes on it (HTTP/2)
    // or opens its own (HTTP/1.1). libcurl's own wait for this (PIPEWAIT)
    // parks transfers in one queue for all origins, woken a few at a time,
    // so one origin that never finishes its handshake would hold up every
    // other origin's transfers queued behind its own.
    const Transfer* opening = nullptr;
  };

  void run() EXCLUDES(lock_);
  void completeAll() EXCLUDES(lock_);
  // Starts the idle clock of `transfer` and queues it for attaching.
  void enqueue(std::shared_ptr<Transfer> transfer);
  // Attaches waiting transfers, oldest first, while the session and their
  // origin have room; then stops the idle clock of each transfer that waits
  // only because other origins hold the session's room, and runs the clock
  // of each that waits for its own origin.
  void attachWaiting() EXCLUDES(lock_);
  // Lets the rest of an origin's transfers follow the one that opened its
  // connection, once that connection is established.
  void noteEstablishedConnections();
  // Fails every attached transfer: after the multi interface itself has
  // failed, none of their states can be trusted.
  void failAttached() EXCLUDES(lock_);
  // The multi interface's result for `call`, or the injected fault's.
  CURLMcode checked(URLSessionMultiCall call, CURLMcode result) const;
  void begin(Transfer& transfer) EXCLUDES(lock_);
  bool configure(Transfer& transfer);
  void collectFinishedTransfers() EXCLUDES(lock_);
  void enforceIdleDeadlines() EXCLUDES(lock_);
  int pollTimeoutMilliseconds() const;
  // The one finish routine: detaches the transport, forgets the task and
  // runs its completion, outside the lock. Does nothing the second time.
  void finish(Transfer& transfer, Outcome outcome) EXCLUDES(lock_);

  static CURLcode configureTLSContext(CURL* easy, void* context, void* core);

  // Set up once; used on the callback thread (curl_multi_wakeup from any).
  CURLM* const multi_;
  CURLSH* const share_;
  // Every root the session trusts; shared with other sessions of the same
  // trust, and with the process this one was forked from.
  const std::shared_ptr<X509_STORE> trustStore_;
  const URLSessionMultiFault fault_;
  std::thread thread_;

  // Callback thread only: the transfers attached to the multi handle, and
  // every origin with a transfer attached or waiting.
  std::vector<Transfer*> active_;
  std::unordered_map<std::string, Origin> origins_;
  std::uint64_t nextSequence_ = 0;

  NSLock lock_;
  std::unordered_map<const Transfer*, Task> tasks_ GUARDED_BY(lock_);
  std::vector<std::shared_ptr<Transfer>> startQueue_ GUARDED_BY(lock_);
  std::vector<std::shared_ptr<Transfer>> cancelQueue_ GUARDED_BY(lock_);
  bool closing_ GUARDED_BY(lock_) = false;
};

void Transfer::resume() {
  if (std::shared_ptr<SessionCore> session = session_.lock()) session->resume(*this);
}

void Transfer::cancel() {
  if (std::shared_ptr<SessionCore> session = session_.lock()) session->cancel(*this);
}

bool sameLocations(const std::optional<SystemTrustLocations>& a,
                   const std::optional<SystemTrustLocations>& b) {
  if (!a || !b) return !a && !b;
  return a->directories == b->directories && a->bundleFiles == b->bundleFiles;
}

// The trust store for `configuration`. The last one built is kept for the
// process, so that sessions of the same trust (every session of an
// extension, and every extension forked after a prewarm) build none.
std::shared_ptr<X509_STORE> trustStoreFor(const URLSessionConfiguration& configuration) {
  struct Prepared {
    std::string anchors;
    std::optional<SystemTrustLocations> locations;
    std::shared_ptr<X509_STORE> store;
  };
  static NSLock lock;
  static Prepared* prepared GUARDED_BY(lock) = nullptr;  // Never freed: see shared().
  std::string anchors = configuration.additionalTrustAnchors +
                        TrustAnchors::readFiles(configuration.additionalTrustAnchorFiles);
  NSLockGuard guard(lock);
  if (prepared != nullptr && prepared->anchors == anchors &&
      sameLocations(prepared->locations, configuration.systemTrustLocations)) {
    return prepared->store;
  }
  const SystemTrustStore system = findSystemTrustStore(
      configuration.systemTrustLocations.value_or(SystemTrustLocations::standard()));
  std::shared_ptr<X509_STORE> store(makeTrustStore(TrustAnchors(anchors), system).release(),
                                    X509StoreDeleter());
  if (prepared == nullptr) prepared = new Prepared;
  *prepared = Prepared{std::move(anchors), configuration.systemTrustLocations, store};
  return store;
}

SessionCore::SessionCore(URLSessionConfiguration configuration, URLSessionMultiFault fault)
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

SessionCore::~SessionCore() {
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
  curl_global_cleanup();
}

std::shared_ptr<SessionCore> SessionCore::start(URLSessionConfiguration configuration,
                                                URLSessionMultiFault fault) {
  auto core = std::make_shared<SessionCore>(std::move(configuration), std::move(fault));
  core->thread_ = std::thread([core] { core->run(); });
  return core;
}

std::shared_ptr<URLSessionDataTask> SessionCore::makeTask(URLRequest request,
                                                          URLSessionDataTaskCompletion completion) {
  auto transfer =
      std::make_shared<Transfer>(weak_from_this(), std::move(request), std::move(completion));
  NSLockGuard guard(lock_);
  tasks_.emplace(transfer.get(), Task{transfer});
  return transfer;
}

void SessionCore::resume(const Transfer& transfer) {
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

void SessionCore::cancel(const Transfer& transfer) {
  {
    NSLockGuard guard(lock_);
    auto found = tasks_.find(&transfer);
    if (found == tasks_.end() || found->second.cancelRequested) return;
    found->second.cancelRequested = true;
    cancelQueue_.push_back(found->second.transfer);
  }
  curl_multi_wakeup(multi_);
}

void SessionCore::close() {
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

void SessionCore::run() {
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> toCancel;
    std::vector<std::shared_ptr<Transfer>> toStart;
    bool closing = false;
    {
      NSLockGuard guard(lock_);
      toCancel.swap(cancelQueue_);
      toStart.swap(startQueue_);
      closing = closing_;
    }
    for (const std::shared_ptr<Transfer>& transfer : toCancel) {
      finish(*transfer, Outcome::failure(URLError::cancelled));
    }
    if (closing) {
      completeAll();
      return;
    }
    for (std::shared_ptr<Transfer>& transfer : toStart) enqueue(std::move(transfer));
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

void SessionCore::completeAll() {
  // Completions may create and resume further tasks; they are completed in
  // the next round, until none is left.
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> remaining;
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
    for (const std::shared_ptr<Transfer>& transfer : remaining) {
      finish(*transfer, Outcome::failure(URLError::cancelled));
    }
  }
}

void SessionCore::enqueue(std::shared_ptr<Transfer> transfer) {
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

void SessionCore::attachWaiting() {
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
    std::shared_ptr<Transfer> transfer = std::move(next->waiting.front());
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
    for (const std::shared_ptr<Transfer>& transfer : origin.waiting) {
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

void SessionCore::noteEstablishedConnections() {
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

void SessionCore::failAttached() {
  const std::vector<Transfer*> attached = active_;
  for (Transfer* transfer : attached) finish(*transfer, Outcome::failure(URLError::other));
}

CURLMcode SessionCore::checked(URLSessionMultiCall call, CURLMcode result) const {
  if (!fault_) return result;
  const int injected = fault_(call);
  return injected != CURLM_OK ? CURLMcode(injected) : result;
}

void SessionCore::begin(Transfer& transfer) {
  if (transfer.finished_) return;
  std::variant<CurlURLPointer, URLError> url = makeCurlURL(transfer.request_.url);
  if (auto* error = std::get_if<URLError>(&url)) {
    finish(transfer, Outcome::failure(*error));
    return;
  }
  transfer.url_ = std::move(std::get<CurlURLPointer>(url));
  transfer.easy_.reset(curl_easy_init());
  if (!transfer.easy_ || !configure(transfer) ||
      curl_multi_add_handle(multi_, transfer.easy_.get()) != CURLM_OK) {
    finish(transfer, Outcome::failure(URLError::other));
    return;
  }
  transfer.attached_ = true;
  active_.push_back(&transfer);
  Origin& origin = origins_[transfer.origin_];
  if (origin.attached++ == 0) origin.opening = &transfer;
}

bool SessionCore::configure(Transfer& transfer) {
  CURL* easy = transfer.easy_.get();
  const URLRequest& request = transfer.request_;
  transfer.headers_ = makeHeaderList(request);
  if (!transfer.headers_) return false;

  bool ok = true;
  auto set = [&ok, easy](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set(CURLOPT_CURLU, transfer.url_.get());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaximumRedirects);
  set(CURLOPT_NOSIGNAL, 1L);
  // Removing a transfer that is still resolving its host must not wait for
  // the resolver: that would stall the callback thread for every transfer.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  // No CURLOPT_PIPEWAIT: the session itself holds a second transfer to an
  // origin until the first one's connection is established (see Origin).

  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  // The roots are the session's store alone (see configureTLSContext):
  // libcurl loads none, not even its compiled-in bundle and directory, which
  // where they are missing would fail every handshake.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &SessionCore::configureTLSContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));

  set(CURLOPT_HTTPHEADER, transfer.headers_.get());
  const std::string& method = request.httpMethod;
  if (method.empty() || method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // POST fields are resent on a 307/308 and dropped when a 301, 302 or 303
    // turns the request into a GET. An absent body is sent as zero bytes.
    static const char kNoBody[] = "";
    const std::optional<std::string>& body = request.httpBody;
    if (method == "POST" || body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
      set(CURLOPT_POSTFIELDS, body ? body->data() : kNoBody);
    }
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t{kMaximumBodySize});
  set(CURLOPT_WRITEFUNCTION, &Transfer::receiveBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HEADERFUNCTION, &Transfer::receiveHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::reportProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_USERAGENT, defaultUserAgent().c_str());
  if (transfer.recorder_) ok = ok && transfer.recorder_->attach(easy, defaultUserAgent());
  return ok;
}

CURLcode SessionCore::configureTLSContext(CURL* easy, void* context, void* opaque) {
  auto* core = static_cast<SessionCore*>(opaque);
  // Called as a new connection's handshake begins: the task's record says so.
  void* transfer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
  if (transfer && static_cast<Transfer*>(transfer)->recorder_) {
    static_cast<Transfer*>(transfer)->recorder_->handshakeStarting();
  }
  auto* tlsContext = static_cast<SSL_CTX*>(context);
  SSL_CTX_set1_cert_store(tlsContext, core->trustStore_.get());
  return CURLE_OK;
}

void SessionCore::collectFinishedTransfers() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* opaque = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &opaque);
    auto* transfer = static_cast<Transfer*>(opaque);
    const CURLcode result = message->data.result;
    if (result != CURLE_OK) {
      const URLError error = result != CURLE_WRITE_ERROR  ? errorForCurlCode(result)
                             : transfer->bodyTooLarge_    ? URLError::responseTooLarge
                             : transfer->redirectRefused_ ? URLError::unsupportedURL
                                                          : errorForCurlCode(result);
      Outcome outcome = Outcome::failure(error);
      outcome.transport = result;
      finish(*transfer, std::move(outcome));
      continue;
    }
    long statusCode = 0;
    curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &statusCode);
    finish(*transfer, Outcome{std::move(transfer->body_),
                              std::make_shared<HTTPURLResponse>(statusCode), std::nullopt});
  }
}

void SessionCore::enforceIdleDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Transfer*> expired;
  for (Transfer* transfer : active_) {
    if (transfer->idleDeadline() <= now) expired.push_back(transfer);
  }
  for (const auto& [key, origin] : origins_) {
    for (const std::shared_ptr<Transfer>& transfer : origin.waiting) {
      if (!transfer->finished_ && transfer->idleDeadline() <= now) {
        expired.push_back(transfer.get());
      }
    }
  }
  for (Transfer* transfer : expired) finish(*transfer, Outcome::failure(URLError::timedOut));
}

int SessionCore::pollTimeoutMilliseconds() const {
  long curlTimeout = -1;
  curl_multi_timeout(multi_, &curlTimeout);
  // Nothing to wait for: sleep until woken.
  long long timeout = curlTimeout < 0 ? INT_MAX : curlTimeout;
  const auto now = std::chrono::steady_clock::now();
  auto wakeBy = [&timeout, now](const Transfer& transfer) {
    const auto remaining = transfer.idleDeadline() - now;
    // Rounded up, so that the thread does not wake just before the deadline.
    const long long milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    timeout = std::min(timeout, std::max(0LL, milliseconds));
  };
  for (const Transfer* transfer : active_) wakeBy(*transfer);
  for (const auto& [key, origin] : origins_) {
    for (const std::shared_ptr<Transfer>& transfer : origin.waiting) {
      if (!transfer->finished_) wakeBy(*transfer);
    }
  }
  return int(std::clamp<long long>(timeout, 0, INT_MAX));
}

void SessionCore::finish(Transfer& transfer, Outcome outcome) {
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

  std::shared_ptr<Transfer> retained;
  {
    NSLockGuard guard(lock_);
    auto found = tasks_.find(&transfer);
    if (found != tasks_.end()) {
      // A cancel that returned before this point wins over any result.
      if (found->second.cancelRequested) outcome = Outcome::failure(URLError::cancelled);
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

class CurlSession final : public URLSession {
 public:
  explicit CurlSession(URLSessionConfiguration configuration, URLSessionMultiFault fault = nullptr)
      : core_(SessionCore::start(std::move(configuration), std::move(fault))) {}
  ~CurlSession() override { core_->close(); }

  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(
      URLRequest request, URLSessionDataTaskCompletion completion) override {
    return core_->makeTask(std::move(request), std::move(completion));
  }

 private:
  const std::shared_ptr<SessionCore> core_;
};

// The process-wide session and its configuration. Destroyed at exit, which
// completes the shared session's transfers as cancelled and ends its thread.
struct SharedSession {
  ~SharedSession() {
    std::unique_ptr<URLSession> closing;
    {
      NSLockGuard guard(lock);
      closing = std::move(session);
    }
  }

  NSLock lock;
  URLSessionConfiguration configuration GUARDED_BY(lock);
  std::unique_ptr<URLSession> session GUARDED_BY(lock);
};

SharedSession& sharedSession() {
  // OpenSSL registers its own clean-up at exit when curl first initialises
  // it. Initialising before the shared session exists orders that clean-up
  // after the session's close, so the callback thread never uses OpenSSL
  // (nor leaves its thread state behind) once OpenSSL has been torn down.
  [[maybe_unused]] static const bool initialised =
      curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  static SharedSession shared;
  return shared;
}

std::atomic<URLSession*> sessionForTesting{nullptr};

}  // namespace

URLSession& URLSession::shared() {
  if (URLSession* session = sessionForTesting.load(std::memory_order_acquire)) {
    return *session;
  }
  SharedSession& shared = sharedSession();
  NSLockGuard guard(shared.lock);
  if (!shared.session) shared.session = make(shared.configuration);
  return *shared.session;
}

void URLSession::invalidateShared() {
  SharedSession& shared = sharedSession();
  std::unique_ptr<URLSession> closing;
  {
    NSLockGuard guard(shared.lock);
    closing = std::move(shared.session);
  }
  closing.reset();  // Completes what is left and joins the callback thread.
}

bool URLSession::prepareShared(Preparation part) {
  URLSessionConfiguration configuration;
  {
    SharedSession& shared = sharedSession();
    NSLockGuard guard(shared.lock);
    if (shared.session) return false;
    configuration = shared.configuration;
  }
  if (part == Preparation::firstHandshake) {
    TLSWarmUp::run();
    return true;
  }
  // Never cleaned up: the process keeps libcurl ready for its sessions.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  trustStoreFor(configuration);
  return true;
}

bool URLSession::configureShared(URLSessionConfiguration configuration) {
  SharedSession& shared = sharedSession();
  NSLockGuard guard(shared.lock);
  if (shared.session) return false;
  shared.configuration = std::move(configuration);
  return true;
}

std::unique_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration) {
  return std::make_unique<CurlSession>(std::move(configuration));
}

void URLSession::setSharedForTesting(URLSession* session) {
  sessionForTesting.store(session, std::memory_order_release);
}

std::unique_ptr<URLSession> makeURLSessionWithMultiFaultForTesting(
    URLSessionConfiguration configuration, URLSessionMultiFault fault) {
  return std::make_unique<CurlSession>(std::move(configuration), std::move(fault));
}
