// The base of an extension's principal class and the content handler the
// host hands it with every push. The handler is a one-shot callback: called
// at most once, from any thread; a handler dropped without being called
// shows nothing.
#pragma once

#include <memory>

#include "platform/Foundation/OnceCallback.h"
#include "platform/UserNotifications/UNNotificationContent.h"
#include "platform/UserNotifications/UNNotificationRequest.h"

using UNNotificationContentHandler =
    OnceCallback<void(std::shared_ptr<const UNNotificationContent> content)>;

// The base of an extension's principal class. The host creates one with
// std::make_shared, calls it from its own threads, and may destroy it at any
// time; anything that completes later must hold it weakly.
class UNNotificationServiceExtension
    : public std::enable_shared_from_this<UNNotificationServiceExtension> {
 public:
  virtual ~UNNotificationServiceExtension() = default;

  // The default shows the push as it came, before returning.
  virtual void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                          UNNotificationContentHandler contentHandler);

  // The host's warning that the extension's time is running out. The default
  // does nothing.
  virtual void serviceExtensionTimeWillExpire() {}
};
