#include "platform/NSExtensionMain.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/NotificationHost.h"
#include "platform/PushPayload.h"
#include "platform/URLSession.h"

namespace {

struct PrincipalClass {
  const char* name = nullptr;
  PrincipalClassFactory factory = nullptr;
};

PrincipalClass& principalClass() {
  static PrincipalClass registered;
  return registered;
}

constexpr const char* kUsage =
    "usage: RavelwickWake [--expire-after SECONDS] [--ca-file PEM]\n"
    "\n"
    "Reads pushes from standard input, one JSON payload per line, hands each\n"
    "to the notification service extension as the phone would, and writes\n"
    "every shown push to standard output as one JSON object per line.\n"
    "\n"
    "  --expire-after SECONDS  time an extension has per push (default 30)\n"
    "  --ca-file PEM           trust these root certificates beside the system's\n"
    "  --help                  show this text\n";

// Longer than any extension's time; keeps deadline arithmetic in range.
constexpr std::chrono::duration<double> kLongestExpiry = std::chrono::hours(24 * 365);

struct Arguments {
  NotificationHost::Options host;
  std::string trustAnchorFile;
};

// Nothing (after printing why) when the command line is not usable.
std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int index = 1; index < argc; ++index) {
    const std::string_view option = argv[index];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    const bool takesValue = option == "--expire-after" || option == "--ca-file";
    if (!takesValue) {
      std::fprintf(stderr, "RavelwickWake: unknown option '%s'\n%s", argv[index], kUsage);
      return std::nullopt;
    }
    if (index + 1 >= argc) {
      std::fprintf(stderr, "RavelwickWake: %s needs a value\n", argv[index]);
      return std::nullopt;
    }
    const char* value = argv[++index];
    if (option == "--expire-after") {
      char* end = nullptr;
      const double seconds = std::strtod(value, &end);
      if (end == value || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
          seconds > kLongestExpiry.count()) {
        std::fprintf(stderr,
                     "RavelwickWake: --expire-after takes seconds (at most a year), not '%s'\n",
                     value);
        return std::nullopt;
      }
      arguments.host.expireAfter = NotificationHost::Duration(seconds);
    } else {
      // A plain open: a file stream would set up the C++ locale machinery,
      // which the rest of the process never needs (measured: 0.6 MiB of a
      // cold start's peak memory).
      const int descriptor = ::open(value, O_RDONLY | O_CLOEXEC);
      if (descriptor >= 0) ::close(descriptor);
      if (descriptor < 0) {
        std::fprintf(stderr, "RavelwickWake: cannot read --ca-file '%s'\n", value);
        return std::nullopt;
      }
      arguments.trustAnchorFile = value;
    }
  }
  return arguments;
}

// Reads standard input line by line without ever holding more than one
// bounded line: a longer line is skipped to its end and reported as such.
class LineReader {
 public:
  explicit LineReader(std::FILE* input) : input_(input) {}

  // False at end of input, or when reading fails (then `failed()` says so
  // and `error()` why). `overlong` is set when the line was cut.
  bool next(std::string& line, bool& overlong) {
    line.clear();
    overlong = false;
    if (atEnd_) return false;
    for (;;) {
      if (position_ == filled_ && !refill()) {
        atEnd_ = true;  // Not read again: a terminal would want a second end.
        return sawBytes_;
      }
      const char* start = buffer_ + position_;
      const void* newline = std::memchr(start, '\n', filled_ - position_);
      const std::size_t length =
          newline ? static_cast<const char*>(newline) - start : filled_ - position_;
      if (!overlong) {
        if (line.size() + length > PushPayload::kMaximumBytes) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(start, length);
        }
      }
      position_ += length;
      if (newline) {
        ++position_;
        sawBytes_ = false;
        return true;
      }
      sawBytes_ = true;
    }
  }

  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  // Takes whatever has arrived, without waiting for a full buffer: a line
  // must be handed over as soon as it is read, not when more input follows.
  // Input left non-blocking by whoever started us is waited for, not taken
  // for its end.
  bool refill() {
    position_ = 0;
    filled_ = 0;
    const int descriptor = fileno(input_);
    for (;;) {
      const ssize_t got = ::read(descriptor, buffer_, sizeof buffer_);
      if (got > 0) {
        filled_ = static_cast<std::size_t>(got);
        return true;
      }
      if (got == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd readable{descriptor, POLLIN, 0};
        if (::poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
      }
      error_ = errno;
      return false;
    }
  }

  std::FILE* input_;
  char buffer_[64 * 1024];
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool sawBytes_ = false;  // Bytes of a line not yet ended by a newline.
  bool atEnd_ = false;
  int error_ = 0;  // errno of a failed read.
};

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

bool NSExtensionRegisterPrincipalClass(const char* name, PrincipalClassFactory factory) {
  PrincipalClass& registered = principalClass();
  if (registered.factory != nullptr) return false;
  registered = PrincipalClass{name, factory};
  return true;
}

int NSExtensionMain(int argc, char** argv) {
  std::optional<Arguments> arguments = parseArguments(argc, argv);
  if (!arguments) return 2;
  if (principalClass().factory == nullptr) {
    std::fputs("RavelwickWake: no principal class is registered\n", stderr);
    return 2;
  }
  if (!arguments->trustAnchorFile.empty()) {
    URLSession::configureShared(URLSessionConfiguration{{arguments->trustAnchorFile}});
  }
  // A reader that goes away must not kill pushes still in flight.
  std::signal(SIGPIPE, SIG_IGN);

  bool sawBadLine = false;
  bool readFailed = false;
  {
    NotificationHost host(principalClass().factory, arguments->host, stdout);
    LineReader reader(stdin);
    std::string line;
    bool overlong = false;
    for (std::size_t lineNumber = 1; reader.next(line, overlong); ++lineNumber) {
      std::string reason;
      std::optional<JSONValue> payload;
      if (overlong) {
        reason = "longer than " + std::to_string(PushPayload::kMaximumBytes) + " bytes";
      } else if (isBlank(line)) {
        continue;
      } else {
        payload = PushPayload::parse(line, reason);
      }
      if (!payload) {
        std::fprintf(stderr, "RavelwickWake: line %zu: %s; skipped\n", lineNumber, reason.c_str());
        sawBadLine = true;
        continue;
      }
      host.receive(lineNumber, *payload);
    }
    if (reader.failed()) {
      std::fprintf(stderr, "RavelwickWake: cannot read standard input: %s\n",
                   std::strerror(reader.error()));
      readFailed = true;
    }
  }  // The host's destructor waits until every push has been shown.
  // A completion may still be finishing a push that was already shown; none
  // may be running once main returns and the process's statics go away.
  URLSession::invalidateShared();
  return sawBadLine || readFailed ? 1 : 0;
}
