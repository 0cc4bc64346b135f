// The readiness of many descriptors at a cost that follows the ready ones,
// not the watched ones: an epoll set, level-triggered. Each watched
// descriptor carries a tag (a pointer the owner chooses) that comes back with
// its events. Owned by one thread; the tags' objects must outlive their
// registration. Remove a descriptor before closing it: a copy of it in
// another process (a child forked meanwhile) would keep it in the set.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <span>
#include <vector>

#include "phone/PushService/OwnedDescriptor.h"

class EventPoller {
 public:
  // At most this many events come back from one wait; the rest stay ready
  // for the next, in turn (epoll puts what it returned behind the others).
  // Few enough that one wait's work stays short when its owner shares a
  // thread with other work.
  static constexpr std::size_t kEventsPerWait = 32;

  EventPoller() = default;
  EventPoller(const EventPoller&) = delete;
  EventPoller& operator=(const EventPoller&) = delete;

  // Makes the epoll set. False, with errno set, when it cannot be had.
  bool open();

  // The epoll set itself: readable while any watched descriptor is ready, so
  // that another loop can poll it beside its own.
  int descriptor() const { return epoll_.get(); }

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT), or changes what is
  // watched; stops watching it. Each false with errno set when epoll refuses.
  bool add(int fd, std::uint32_t events, void* tag);
  bool modify(int fd, std::uint32_t events, void* tag);
  bool remove(int fd);

  // Waits up to `timeoutMs` (-1: until something is ready) and returns the
  // events that came, valid until the next wait. Empty on a timeout or an
  // interrupting signal; `failed` is set when epoll_wait itself fails.
  std::span<const epoll_event> wait(int timeoutMs, bool& failed);

 private:
  OwnedDescriptor epoll_;
  std::vector<epoll_event> events_ = std::vector<epoll_event>(kEventsPerWait);
};
