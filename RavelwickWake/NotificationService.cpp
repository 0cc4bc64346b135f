#include "RavelwickWake/NotificationService.h"

#include <utility>

#include "RavelwickWake/Receipt.h"
#include "platform/Foundation/Bundle.h"
#include "platform/Foundation/NSExtensionMain.h"

NS_EXTENSION_PRINCIPAL_CLASS(RavelwickWake, NotificationService);

void NotificationService::didReceive(std::shared_ptr<const UNNotificationRequest> request,
                                     UNNotificationContentHandler contentHandler) {
  const std::shared_ptr<const UNNotificationContent>& content = request->content();
  std::optional<Receipt> receipt = Receipt::fromUserInfo(content->userInfo());
  if (!receipt) {
    std::move(contentHandler)(content);
    return;
  }

  // What a store replaces is released only after the lock is let go, so no
  // destructor of the host's runs under it.
  std::optional<UNNotificationContentHandler> replacedHandler;
  std::shared_ptr<const UNNotificationContent> replacedContent;
  {
    NSLockGuard guard(lock);
    replacedHandler = std::exchange(handler, std::move(contentHandler));
    replacedContent = std::exchange(original, content);
  }

  std::weak_ptr<UNNotificationServiceExtension> weakService = weak_from_this();
  std::shared_ptr<URLSessionDataTask> started =
      receipt->send([weakService = std::move(weakService)](WaitingCount waiting) {
        // Strong only for the length of this call; a service already gone
        // has nothing left to deliver.
        std::shared_ptr<UNNotificationServiceExtension> service = weakService.lock();
        if (!service) return;
        static_cast<NotificationService&>(*service).finish(waiting);
      });

  std::shared_ptr<URLSessionDataTask> replacedTask;
  {
    NSLockGuard guard(lock);
    replacedTask = std::exchange(task, std::move(started));
  }
}

void NotificationService::serviceExtensionTimeWillExpire() {
  std::shared_ptr<URLSessionDataTask> running;
  {
    NSLockGuard guard(lock);
    running = task;
  }
  if (running) running->cancel();
  finish(std::nullopt);
}

void NotificationService::finish(std::optional<std::int64_t> waiting) {
  UNNotificationContentHandler deliver;
  std::shared_ptr<const UNNotificationContent> content;
  {
    NSLockGuard guard(lock);
    if (!handler || !original) return;
    deliver = std::move(*handler);
    handler.reset();
    content = original;
    if (waiting && *waiting >= 1) {
      std::shared_ptr<UNNotificationContent> copy = original->mutableCopy();
      if (auto mutableCopy = std::dynamic_pointer_cast<UNMutableNotificationContent>(copy)) {
        mutableCopy->setBody(body(*waiting));
        content = std::move(mutableCopy);
      }
    }
  }
  std::move(deliver)(std::move(content));
}

std::string NotificationService::body(std::int64_t waiting) {
  if (waiting == 1) {
    return Bundle::main().localizedString(
        "1 text is waiting to go out. Tap if it doesn't send by itself.");
  }
  return Bundle::main().localizedString(
      "%lld texts are waiting to go out. Tap if they don't send by themselves.", waiting);
}
