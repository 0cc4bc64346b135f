#include "platform/NotificationHost.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/PushPayload.h"

struct NotificationHost::Push {
  Push(std::size_t lineNumber, std::shared_ptr<const UNNotificationRequest> request)
      : lineNumber(lineNumber), request(std::move(request)) {}

  const std::size_t lineNumber;
  const std::shared_ptr<const UNNotificationRequest> request;
  std::uint64_t sequence = 0;  // Set once, under lock_, before anyone else sees it.
  std::atomic<bool> shown{false};
};

NotificationHost::NotificationHost(PrincipalClassFactory factory, Options options,
                                   std::FILE* output)
    : factory_(factory),
      expireAfter_(std::chrono::duration_cast<Clock::duration>(options.expireAfter)),
      grace_(std::chrono::duration_cast<Clock::duration>(options.grace)),
      output_(output) {
  timerThread_ = std::thread([this] { runTimers(); });
}

NotificationHost::~NotificationHost() {
  waitUntilAllShown();
  {
    NSLockGuard guard(lock_);
    stopping_ = true;
  }
  timersChanged_.notify_all();
  timerThread_.join();
}

void NotificationHost::receive(std::size_t lineNumber, const JSONValue& payload) {
  auto push = std::make_shared<Push>(
      lineNumber, PushPayload::makeRequest(payload, "line-" + std::to_string(lineNumber)));
  if (!PushPayload::reachesServiceExtension(payload) || factory_ == nullptr) {
    {
      NSLockGuard guard(lock_);
      ++unshown_;
    }
    show(push, *push->request->content(), "host");
    return;
  }

  std::shared_ptr<UNNotificationServiceExtension> service = factory_();
  {
    NSLockGuard guard(lock_);
    ++unshown_;
    push->sequence = nextSequence_++;
    const bool wasIdle = working_.empty();
    working_.emplace(push->sequence, Pending{push, service, Clock::now() + expireAfter_});
    if (wasIdle) timersChanged_.notify_one();
  }
  // The handler holds the push weakly: once the host has shown it (or the
  // host is gone), a late delivery finds nothing.
  std::weak_ptr<Push> weakPush = push;
  service->didReceive(push->request,
                      [this, weakPush](std::shared_ptr<const UNNotificationContent> content) {
                        std::shared_ptr<Push> delivered = weakPush.lock();
                        if (delivered && content) show(delivered, *content, "extension");
                      });
}

void NotificationHost::waitUntilAllShown() {
  NSLockGuard guard(lock_);
  allShown_.wait(lock_, [this]() NO_THREAD_SAFETY_ANALYSIS { return unshown_ == 0; });
}

void NotificationHost::show(const std::shared_ptr<Push>& push,
                            const UNNotificationContent& content, std::string_view via) {
  if (push->shown.exchange(true)) return;  // Shown once; whoever comes later does nothing.

  std::string line = PushPayload::describeShown(push->lineNumber, via, content);
  line.push_back('\n');
  {
    NSLockGuard guard(outputLock_);
    std::fwrite(line.data(), 1, line.size(), output_);
    std::fflush(output_);
  }

  // The service is released after the lock is let go: its destructor
  // releases the handler and the transfer it holds.
  std::optional<Pending> finished;
  {
    NSLockGuard guard(lock_);
    for (auto* pending : {&working_, &warned_}) {
      auto found = pending->find(push->sequence);
      if (found != pending->end() && found->second.push == push) {
        finished = std::move(found->second);
        pending->erase(found);
        break;
      }
    }
    if (--unshown_ == 0) allShown_.notify_all();
  }
}

void NotificationHost::runTimers() {
  std::vector<Pending> toWarn;
  std::vector<Pending> toShow;
  NSLockGuard guard(lock_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    while (!working_.empty() && working_.begin()->second.deadline <= now) {
      auto node = working_.extract(working_.begin());
      toWarn.push_back(node.mapped());
      node.mapped().deadline = now + grace_;
      warned_.insert(std::move(node));
    }
    while (!warned_.empty() && warned_.begin()->second.deadline <= now) {
      toShow.push_back(std::move(warned_.begin()->second));
      warned_.erase(warned_.begin());
    }

    if (!toWarn.empty() || !toShow.empty()) {
      lock_.unlock();
      for (Pending& pending : toWarn) pending.service->serviceExtensionTimeWillExpire();
      for (Pending& pending : toShow) {
        show(pending.push, *pending.push->request->content(), "host");
      }
      toWarn.clear();
      toShow.clear();  // Releases the services outside the lock.
      lock_.lock();
      continue;
    }

    std::optional<Clock::time_point> next;
    if (!working_.empty()) next = working_.begin()->second.deadline;
    if (!warned_.empty() && (!next || warned_.begin()->second.deadline < *next)) {
      next = warned_.begin()->second.deadline;
    }
    if (next) {
      timersChanged_.wait_until(lock_, *next);
    } else {
      timersChanged_.wait(lock_);
    }
  }
}
