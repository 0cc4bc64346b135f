/*
 * Keeps one trust store together with the configuration values it was built from, and hands it out
 * again while the next configuration compares equal. A different configuration replaces the entry;
 * sessions that still hold the earlier store keep it alive through their shared pointers.
 */
#include "platform/Foundation/curl/CurlTrustStoreCache.h"

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/ThreadAnnotations.h"
#include "platform/Foundation/curl/TrustAnchors.h"

namespace {

bool sameLocations(const std::optional<SystemTrustLocations>& a,
                   const std::optional<SystemTrustLocations>& b) {
  // An unset value equals only another unset one, even when the set one lists the standard
  // locations.
  if (!a || !b) return !a && !b;
  return a->directories == b->directories && a->bundleFiles == b->bundleFiles;
}

}  // namespace

std::shared_ptr<X509_STORE> trustStoreFor(const URLSessionConfiguration& configuration) {
  struct Prepared {
    std::string anchors;
    std::optional<SystemTrustLocations> locations;
    std::shared_ptr<X509_STORE> store;
  };
  static NSLock lock;
  static Prepared* prepared GUARDED_BY(lock) = nullptr;  // Never freed: see shared().
  std::string anchors = configuration.additionalTrustAnchors;
  // Held through the build as well, so that callers arriving together wait for one store instead
  // of each building their own.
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
