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
  // The certificates of every --ca-file, as PEM text, read once at start.
  std::string trustAnchors;
};

// The options after argv[0], or the reason they are not usable.
std::variant<HostOptions, std::string> parseHostOptions(const std::vector<std::string>& arguments);

extern const char kHostUsage[];
