// A plain, non-recursive mutex with the platform's lock/unlock vocabulary.
// Locking twice from one thread deadlocks; clang's -Wthread-safety checks at
// compile time that fields declared GUARDED_BY an NSLock are only touched
// while it is held. NSLockGuard holds the lock for the length of a scope.
#pragma once

#include <mutex>

#include "platform/Foundation/ThreadAnnotations.h"

class CAPABILITY("mutex") NSLock {
 public:
  NSLock() = default;
  NSLock(const NSLock&) = delete;
  NSLock& operator=(const NSLock&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY NSLockGuard {
 public:
  explicit NSLockGuard(NSLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~NSLockGuard() RELEASE() { lock_.unlock(); }
  NSLockGuard(const NSLockGuard&) = delete;
  NSLockGuard& operator=(const NSLockGuard&) = delete;

 private:
  NSLock& lock_;
};
