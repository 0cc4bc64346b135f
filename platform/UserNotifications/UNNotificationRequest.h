// One push as the host hands it to an extension: an identifier and the
// content. Immutable; the host and the extension share it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/UserNotifications/UNNotificationContent.h"

class UNNotificationRequest {
 public:
  UNNotificationRequest(std::string identifier,
                        std::shared_ptr<const UNNotificationContent> content)
      : identifier_(std::move(identifier)), content_(std::move(content)) {}

  const std::string& identifier() const { return identifier_; }
  const std::shared_ptr<const UNNotificationContent>& content() const { return content_; }

 private:
  std::string identifier_;
  std::shared_ptr<const UNNotificationContent> content_;
};
