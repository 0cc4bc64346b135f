// The phone's command line. Parsing is a pure function of the arguments and
// the files they name: a usable command line, or a one-line reason naming
// the option and what is wrong with it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "phone/NotificationHost.h"
#include "phone/PushService/ProviderEndpoint.h"

struct HostOptions {
  NotificationHost::Options host;
  // Set with --apns: the phone takes pushes as the push service's provider
  // API instead of from standard input.
  std::optional<ProviderEndpoint::Options> pushService;
  bool help = false;
  // --har FILE: every exchange the extension made, as an HTTP Archive.
  std::string harFile;
  // --verbose, -v: a human line per shown push on standard error, and a
  // summary at the end.
  bool verbose = false;
};

// The options after argv[0], or the reason they are not usable.
std::variant<HostOptions, std::string> parseHostOptions(const std::vector<std::string>& arguments);

extern const char kHostUsage[];
