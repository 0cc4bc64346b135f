// The phone's notification host in miniature. It shows every push exactly
// once: a push that may be changed goes to a new service extension, which is
// warned when its time runs out; if it still has not delivered a short grace
// later, the host shows the original itself. Deliveries may arrive on any
// thread; a content handler called after its push was shown does nothing.
// The destructor waits until every push handed over has been shown and no
// content handler is still running inside the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/JSONSerialization.h"
#include "platform/NSExtensionMain.h"
#include "platform/NSLock.h"
#include "platform/UserNotifications.h"

class NotificationHost {
 public:
  using Duration = std::chrono::duration<double>;

  struct Options {
    // How long an extension may work on one push before it is warned. Both
    // durations are bounded to between zero and a year.
    Duration expireAfter = std::chrono::seconds(30);
    // How long after the warning the host waits before showing the original.
    Duration grace = std::chrono::seconds(1);
  };

  // Writes one JSON line per shown push to `output`, flushed as it is shown.
  NotificationHost(PrincipalClassFactory factory, Options options, std::FILE* output);
  ~NotificationHost();

  NotificationHost(const NotificationHost&) = delete;
  NotificationHost& operator=(const NotificationHost&) = delete;

  // Hands over the push read from input line `lineNumber`. Returns as soon as
  // the extension has taken it; never waits for its exchange. Called from one
  // thread at a time (the reader of the input).
  void receive(std::size_t lineNumber, const JSONValue& payload) EXCLUDES(lock_);

  // Blocks until every push received so far has been shown.
  void waitUntilAllShown() EXCLUDES(lock_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Push;
  struct Pending {
    std::shared_ptr<Push> push;
    std::shared_ptr<UNNotificationServiceExtension> service;
    Clock::time_point deadline;
  };

  // Shows `content` for `push` unless it was shown already.
  void show(const std::shared_ptr<Push>& push, const UNNotificationContent& content,
            std::string_view via) EXCLUDES(lock_, outputLock_);
  void runTimers() EXCLUDES(lock_);
  // Called by each push as it is destroyed.
  void pushReleased() EXCLUDES(liveLock_);

  const PrincipalClassFactory factory_;
  const Clock::duration expireAfter_;
  const Clock::duration grace_;

  NSLock outputLock_;
  std::FILE* const output_ GUARDED_BY(outputLock_);

  NSLock lock_;
  std::condition_variable_any timersChanged_;
  std::condition_variable_any allShown_;
  std::uint64_t nextSequence_ GUARDED_BY(lock_) = 0;
  // Pushes received and not yet shown. Only the one delivery that shows a
  // push counts it down, as the last thing it does with the host.
  std::size_t unshown_ GUARDED_BY(lock_) = 0;
  // Both in sequence order, which is also deadline order: every push gets the
  // same time, and every warned push the same grace.
  std::map<std::uint64_t, Pending> working_ GUARDED_BY(lock_);
  std::map<std::uint64_t, Pending> warned_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  // When the timer thread looks next (max: only when woken). A new deadline
  // wakes it only if it is earlier, so a steady stream of pushes costs the
  // timer thread one wake per expiry period, not one per push.
  Clock::time_point timerWakesAt_ GUARDED_BY(lock_) = Clock::time_point::max();

  // Pushes not yet destroyed. A content handler that runs late holds its
  // push while it runs, so the destructor waits for this to reach zero: no
  // handler can then be inside the host.
  NSLock liveLock_;
  std::condition_variable_any allReleased_;
  std::size_t livePushes_ GUARDED_BY(liveLock_) = 0;

  std::thread timerThread_;
};
