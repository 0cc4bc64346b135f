// What a running child process uses, read from its /proc entries: open file
// descriptors and peak resident memory. Both read the kernel's view at the
// moment of the call and return nothing once the process is gone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ProcessStatus {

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
