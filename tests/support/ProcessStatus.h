// What a running child process uses, read from its /proc entries: open file
// descriptors and peak resident memory. Both read the kernel's view at the
// moment of the call and return nothing once the process is gone.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ProcessStatus {

// The text of the file at `path`, or what of it was read before a read
// failed. A /proc entry whose process ends between open and read fails with
// ESRCH; an ifstream's buffer throws then, so this reads with read(2).
inline std::string readFileText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// /proc/PID/NAME's text; empty once the process is gone.
inline std::string readEntry(pid_t pid, const char* name) {
  return readFileText("/proc/" + std::to_string(pid) + "/" + name);
}

// The bound a test holds the host's peak memory to. Sanitizer runtimes keep
// shadow memory and quarantine freed blocks, so under them only a gross
// blow-up (a hostile input held whole, say) is caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kPeakResidentBound = std::size_t(768) << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kPeakResidentBound = std::size_t(768) << 20;
#else
inline constexpr std::size_t kPeakResidentBound = std::size_t(64) << 20;
#endif
#else
inline constexpr std::size_t kPeakResidentBound = std::size_t(64) << 20;
#endif

inline std::optional<std::size_t> openFileDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return std::nullopt;
  std::size_t count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  return count;
}

// VmHWM: the most resident memory the process has had at any one time.
inline std::optional<std::size_t> peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string field;
  while (status >> field) {
    if (field == "VmHWM:") {
      std::size_t kilobytes = 0;
      if (status >> kilobytes) return kilobytes * 1024;
      return std::nullopt;
    }
    std::getline(status, field);
  }
  return std::nullopt;
}

}  // namespace ProcessStatus
