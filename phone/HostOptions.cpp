#include "phone/HostOptions.h"

#include <charconv>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

const char kHostUsage[] =
    "usage: RavelwickWake [--expire-after SECONDS] [--memory-limit MIB] [--ca-file PEM]...\n"
    "\n"
    "Reads pushes from standard input, one JSON payload per line, hands each\n"
    "to the notification service extension as the phone would (in a process\n"
    "of its own, under the phone's limits), and writes every shown push to\n"
    "standard output as one JSON object per line.\n"
    "\n"
    "  --expire-after SECONDS  time an extension has per push (default 30)\n"
    "  --memory-limit MIB      the extension's private memory ceiling (default 24)\n"
    "  --ca-file PEM           trust these root certificates beside the system's;\n"
    "                          may be given more than once\n"
    "  --help                  show this text\n";

namespace {

// Plain decimal: digits, optionally a point and more digits. No sign, space,
// exponent or hexadecimal form.
std::optional<double> plainDecimal(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto allDigits = [](std::string_view part) {
    return part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (whole.empty() || !allDigits(whole) || !allDigits(fraction) ||
      (point != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> checkTrustAnchorFile(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::string("cannot be read");
  ::close(descriptor);
  return std::nullopt;
}

constexpr double kLongestExpirySeconds = 365.0 * 24 * 3600;
constexpr double kLargestMemoryLimitMiB = 1024.0 * 1024;

// A sanitizer's runtime keeps its shadow and quarantine in the extension's
// anonymous memory (ThreadSanitizer alone: 18 MiB at rest), so such builds
// start from a ceiling the runtime fits under; an explicit limit still holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVELWICK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVELWICK_SANITIZED 1
#endif
#endif
#ifdef RAVELWICK_SANITIZED
constexpr std::size_t kDefaultMemoryLimitBytes = std::size_t{1} << 30;
#else
constexpr std::size_t kDefaultMemoryLimitBytes = NotificationHost::Options().memoryLimitBytes;
#endif

}  // namespace

std::variant<HostOptions, std::string> parseHostOptions(const std::vector<std::string>& arguments) {
  HostOptions options;
  options.host.memoryLimitBytes = kDefaultMemoryLimitBytes;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& option = arguments[index];
    if (option == "--help" || option == "-h") {
      options.help = true;
      return options;
    }
    if (option != "--expire-after" && option != "--ca-file" && option != "--memory-limit") {
      return "unknown option '" + option + "'";
    }
    if (index + 1 >= arguments.size()) return option + " needs a value";
    const std::string& value = arguments[++index];
    if (option == "--expire-after") {
      const std::optional<double> seconds = plainDecimal(value);
      if (!seconds || *seconds > kLongestExpirySeconds) {
        return "--expire-after takes plain decimal seconds (at most a year), not '" + value + "'";
      }
      options.host.expireAfter = NotificationHost::Duration(*seconds);
    } else if (option == "--memory-limit") {
      const std::optional<double> mebibytes = plainDecimal(value);
      if (!mebibytes || !(*mebibytes > 0) || *mebibytes > kLargestMemoryLimitMiB) {
        return "--memory-limit takes a plain decimal number of MiB above 0, not '" + value + "'";
      }
      options.host.memoryLimitBytes = static_cast<std::size_t>(*mebibytes * (1 << 20));
    } else {
      if (std::optional<std::string> problem = checkTrustAnchorFile(value)) {
        return "--ca-file '" + value + "' " + *problem;
      }
      options.trustAnchorFiles.push_back(value);
    }
  }
  for (const std::string& file : options.trustAnchorFiles) {
    options.host.extension.arguments.push_back("--ca-file");
    options.host.extension.arguments.push_back(file);
  }
  return options;
}
