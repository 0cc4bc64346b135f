// The extension's principal class. The host owns each service and calls it
// from its own threads; the seen exchange completes on the HTTP session's
// callback thread and holds the service only weakly, so a service destroyed
// while a push is pending never delivers that push. Every wake push's content
// handler is called at most once, never under the service's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/URLSession.h"
#include "platform/UserNotifications/UNNotificationServiceExtension.h"

class NotificationService final : public UNNotificationServiceExtension {
 public:
  // Hands `contentHandler` the push's own content before returning when the
  // push is not a wake push; otherwise reports it as seen and delivers it
  // from `finish`, later and usually on another thread, possibly even before
  // this returns. A wake push still pending here is replaced: its handler is
  // released without being called.
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler contentHandler) override EXCLUDES(lock);

  // Cancels the running exchange and delivers the pending push unchanged.
  // Returns once its own delivery (if it found the push) has returned.
  void serviceExtensionTimeWillExpire() override EXCLUDES(lock);

  NotificationService() = default;

  // The banner text for `waiting` texts, in the current locale.
  static std::string body(std::int64_t waiting);

 private:
  // Delivers the pending push once: rewritten when `waiting` is 1 or more,
  // unchanged otherwise. Every later call finds nothing and returns.
  void finish(std::optional<std::int64_t> waiting) EXCLUDES(lock);

  NSLock lock;
  std::optional<UNNotificationContentHandler> handler GUARDED_BY(lock);
  std::shared_ptr<const UNNotificationContent> original GUARDED_BY(lock);
  std::shared_ptr<URLSessionDataTask> task GUARDED_BY(lock);
};
