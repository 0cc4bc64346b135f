/*
 * Wraps one epoll set: registrations go straight to the kernel with the caller's tag in data.ptr,
 * and a wait fills the object's own buffer and returns a view of it.
 */
#include "phone/PushService/EventPoller.h"

#include <cerrno>

bool EventPoller::open() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  return epoll_.valid();
}

bool EventPoller::add(int fd, std::uint32_t events, void* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventPoller::modify(int fd, std::uint32_t events, void* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

bool EventPoller::remove(int fd) {
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0;
}

std::span<const epoll_event> EventPoller::wait(int timeoutMs, bool& failed) {
  failed = false;
  const int count =
      ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()), timeoutMs);
  if (count < 0) {
    // EINTR means a signal cut the wait short, an empty turn rather than a failure; the caller can
    // simply wait again.
    failed = errno != EINTR;
    return {};
  }
  return std::span<const epoll_event>(events_.data(), static_cast<std::size_t>(count));
}
