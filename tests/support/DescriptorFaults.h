// Descriptor faults for tests, each undone when its object is destroyed:
// DescriptorsExhausted fills every descriptor number this process may have,
// ForeignCrowd holds TCP connections from a child process so that they cost
// this process nothing. Neither is thread-safe; DescriptorsExhausted changes
// the process's limit, so nothing else may open descriptors meanwhile but
// what the test means to fail.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

// The highest descriptor number this process has open.
inline int highestDescriptor() {
  int highest = -1;
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return -1;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
  }
  ::closedir(directory);
  return highest;
}

inline std::size_t openDescriptors() {
  std::size_t count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return 0;
  while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
  ::closedir(directory);
  return count - 1;  // Not the directory's own.
}

// Every descriptor number of this process taken: the soft RLIMIT_NOFILE is
// lowered to just above the highest in use and the numbers below it are
// filled, so that the next descriptor anyone makes fails with EMFILE.
// release() frees one number. The destructor frees the rest and restores
// the limit.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    // One above the highest, for the filler that the scan's own directory
    // descriptor leaves free.
    tight.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 1);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (rlim_t i = 0; i < tight.rlim_cur; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (const int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  bool full() const { return ::open("/dev/null", O_RDONLY) < 0 && errno == EMFILE; }
  void release() {
    ::close(fillers_.back());
    fillers_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

// Silent TCP connections to 127.0.0.1:`port` held by a child process, so
// that they cost this process none of its descriptors (the endpoint's ends
// of them are its own). The child holds them until the object is destroyed.
class ForeignCrowd {
 public:
  ForeignCrowd(std::uint16_t port, int count) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::close(ready[0]);
      ::close(hold[1]);
      int made = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        made +=
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      }
      [[maybe_unused]] const ssize_t said = ::write(ready[1], &made, sizeof(made));
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ < 0 || ::read(ready[0], &made_, sizeof(made_)) != sizeof(made_)) made_ = 0;
    ::close(ready[0]);
  }
  ~ForeignCrowd() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForeignCrowd(const ForeignCrowd&) = delete;
  ForeignCrowd& operator=(const ForeignCrowd&) = delete;

  int made() const { return made_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int made_ = 0;
};
