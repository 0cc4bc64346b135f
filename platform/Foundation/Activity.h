// Activity tracing, as the platform offers it: a unit of work (here, the
// serving of one push) that the work's asynchronous parts carry with them.
// Code running inside an `Activity::Scope` makes the activity current on its
// thread; the HTTP session captures the current activity when a task is made
// and records that task's metrics into it from its own thread, before the
// task's completion runs. The activity is shared: it lives as long as anyone
// (the runtime, a running task) holds it, and every operation is safe from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/URLSessionTaskMetrics.h"

class Activity : public std::enable_shared_from_this<Activity> {
 public:
  // Tasks recorded per activity at the most; later ones are counted only.
  static constexpr std::size_t kMaximumTasks = 8;

  static std::shared_ptr<Activity> make();

  // The activity current on this thread, or null.
  static std::shared_ptr<Activity> current();

  // Makes `activity` current on this thread for the scope's lifetime, and
  // restores the one before it at the end. Scopes nest.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Activity> activity);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<Activity> previous_;
  };

  // A task of this activity: a slot the session fills in as the task runs.
  // Returns the slot's index, or nothing past kMaximumTasks.
  std::optional<std::size_t> beginTask() EXCLUDES(lock_);
  void updateTask(std::size_t index, URLSessionTaskMetrics metrics) EXCLUDES(lock_);

  // Every task recorded so far, finished or still running.
  std::vector<URLSessionTaskMetrics> snapshot() const EXCLUDES(lock_);
  // The same, handed over rather than copied, for the activity's last
  // reader (the delivery of its push): from then on the activity holds no
  // task, and an update of a task still running is dropped.
  std::vector<URLSessionTaskMetrics> takeTasks() EXCLUDES(lock_);
  std::size_t droppedTasks() const EXCLUDES(lock_);

 private:
  mutable NSLock lock_;
  std::vector<URLSessionTaskMetrics> tasks_ GUARDED_BY(lock_);
  std::size_t dropped_ GUARDED_BY(lock_) = 0;
};
