#include "platform/Foundation/Activity.h"

#include <utility>

namespace {

// The activity each thread is working for, set only through Activity::Scope.
thread_local std::shared_ptr<Activity> currentActivity;

}  // namespace

std::shared_ptr<Activity> Activity::make() { return std::make_shared<Activity>(); }

std::shared_ptr<Activity> Activity::current() { return currentActivity; }

Activity::Scope::Scope(std::shared_ptr<Activity> activity)
    : previous_(std::exchange(currentActivity, std::move(activity))) {}

Activity::Scope::~Scope() { currentActivity = std::move(previous_); }

std::optional<std::size_t> Activity::beginTask() {
  NSLockGuard guard(lock_);
  if (tasks_.size() >= kMaximumTasks) {
    ++dropped_;
    return std::nullopt;
  }
  tasks_.emplace_back();
  return tasks_.size() - 1;
}

void Activity::updateTask(std::size_t index, URLSessionTaskMetrics metrics) {
  URLSessionTaskMetrics replaced;  // Freed after the lock.
  NSLockGuard guard(lock_);
  if (index < tasks_.size()) replaced = std::exchange(tasks_[index], std::move(metrics));
}

std::vector<URLSessionTaskMetrics> Activity::snapshot() const {
  NSLockGuard guard(lock_);
  return tasks_;
}

std::vector<URLSessionTaskMetrics> Activity::takeTasks() {
  NSLockGuard guard(lock_);
  return std::exchange(tasks_, {});
}

std::size_t Activity::droppedTasks() const {
  NSLockGuard guard(lock_);
  return dropped_;
}
