#include "platform/UserNotifications/UNNotificationServiceExtension.h"

#include <utility>

void UNNotificationServiceExtension::didReceive(
    std::shared_ptr<const UNNotificationRequest> request,
    UNNotificationContentHandler contentHandler) {
  std::move(contentHandler)(request->content());
}
