#include "platform/UserNotifications.h"

std::shared_ptr<UNNotificationContent> UNNotificationContent::mutableCopy() const {
  return std::make_shared<UNMutableNotificationContent>(*this);
}

void UNNotificationServiceExtension::didReceive(
    std::shared_ptr<const UNNotificationRequest> request,
    UNNotificationContentHandler contentHandler) {
  std::move(contentHandler)(request->content());
}
