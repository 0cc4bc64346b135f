#include "platform/NotificationHost.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/PushPayload.h"

namespace {

// A duration the steady clock can add to now without overflowing: negative
// becomes zero, more than a year becomes a year.
std::chrono::steady_clock::duration boundedDuration(NotificationHost::Duration duration) {
  constexpr NotificationHost::Duration kLongest = std::chrono::hours(24 * 365);
  if (!(duration.count() > 0)) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min(duration, kLongest));
}

}  // namespace

struct NotificationHost::Push {
  Push(NotificationHost& host, std::size_t lineNumber,
       std::shared_ptr<const UNNotificationRequest> request)
      : host(host), lineNumber(lineNumber), request(std::move(request)) {
    NSLockGuard guard(host.liveLock_);
    ++host.livePushes_;
  }
  ~Push() { host.pushReleased(); }
  Push(const Push&) = delete;
  Push& operator=(const Push&) = delete;

  NotificationHost& host;
  const std::size_t lineNumber;
  const std::shared_ptr<const UNNotificationRequest> request;
  std::uint64_t sequence = 0;  // Set once, under lock_, before anyone else sees it.
  std::atomic<bool> shown{false};
};

NotificationHost::NotificationHost(PrincipalClassFactory factory, Options options,
                                   std::FILE* output)
    : factory_(factory),
      expireAfter_(boundedDuration(options.expireAfter)),
      grace_(boundedDuration(options.grace)),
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
  NSLockGuard guard(liveLock_);
  allReleased_.wait(liveLock_, [this]() NO_THREAD_SAFETY_ANALYSIS { return livePushes_ == 0; });
}

void NotificationHost::pushReleased() {
  NSLockGuard guard(liveLock_);
  if (--livePushes_ == 0) allReleased_.notify_all();
}

void NotificationHost::receive(std::size_t lineNumber, const JSONValue& payload) {
  auto push = std::make_shared<Push>(
      *this, lineNumber, PushPayload::makeRequest(payload, "line-" + std::to_string(lineNumber)));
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
    // Registered before the hand-over, so that a delivery from inside
    // didReceive finds it; its time starts once the extension has it.
    NSLockGuard guard(lock_);
    ++unshown_;
    push->sequence = nextSequence_++;
    working_.emplace(push->sequence, Pending{push, service, Clock::time_point::max()});
  }
  // The handler holds the push weakly: once the host has shown it, a late
  // delivery finds nothing. While it runs, its strong reference keeps the
  // host's destructor waiting.
  std::weak_ptr<Push> weakPush = push;
  service->didReceive(push->request,
                      [this, weakPush](std::shared_ptr<const UNNotificationContent> content) {
                        std::shared_ptr<Push> delivered = weakPush.lock();
                        if (delivered && content) show(delivered, *content, "extension");
                      });
  {
    NSLockGuard guard(lock_);
    auto pending = working_.find(push->sequence);
    if (pending != working_.end()) {
      pending->second.deadline = Clock::now() + expireAfter_;
      if (pending->second.deadline < timerWakesAt_) {
        timerWakesAt_ = pending->second.deadline;
        timersChanged_.notify_one();
      }
    }
  }
}

void NotificationHost::waitUntilAllShown() {
  NSLockGuard guard(lock_);
  allShown_.wait(lock_, [this]() NO_THREAD_SAFETY_ANALYSIS { return unshown_ == 0; });
}

void NotificationHost::show(const std::shared_ptr<Push>& push, const UNNotificationContent& content,
                            std::string_view via) {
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

    // A push still being handed over has no deadline yet (time_point::max).
    Clock::time_point next = Clock::time_point::max();
    if (!working_.empty()) next = working_.begin()->second.deadline;
    if (!warned_.empty()) next = std::min(next, warned_.begin()->second.deadline);
    timerWakesAt_ = next;
    if (next != Clock::time_point::max()) {
      timersChanged_.wait_until(lock_, next);
    } else {
      timersChanged_.wait(lock_);
    }
  }
}
