// libcurl's global state and the process-wide session: the shared session,
// its configuration, and what may be prepared before it exists.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <utility>

#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/ThreadAnnotations.h"
#include "platform/Foundation/URL.h"
#include "platform/Foundation/URLSession.h"
#include "platform/Foundation/curl/CurlTrustStoreCache.h"
#include "platform/Foundation/curl/CurlURLSession.h"
#include "platform/Foundation/curl/TLSWarmUp.h"
#include "platform/Foundation/curl/URLSessionTesting.h"

namespace {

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

// A URL of the shape every request has, parsed ahead of the first one.
constexpr char kWarmUpURL[] = "https://localhost:8443/api/v1/wake/seen";

// What the first request runs once besides the handshake: the version text
// its User-Agent names (which asks every library libcurl is built with) and
// the parse of its URL, by the session's parser and libcurl's.
void runFirstRequestsCodeOnce() {
  curl_version_info(CURLVERSION_NOW);
  (void)URL::parse(kWarmUpURL);
  if (CURLU* url = curl_url()) {
    curl_url_set(url, CURLUPART_URL, kWarmUpURL, 0);
    curl_url_cleanup(url);
  }
}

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
    runFirstRequestsCodeOnce();
    return true;
  }
  if (part == Preparation::sessionAhead) {
    // The session's callback thread runs the TLS warm-up on itself.
    runFirstRequestsCodeOnce();
    SharedSession& shared = sharedSession();
    NSLockGuard guard(shared.lock);
    if (shared.session) return false;
    shared.session =
        std::make_unique<CurlSession>(shared.configuration, nullptr, CurlSessionStart::warmedUp);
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
