// The phone's command line. Parsing is a pure function of the arguments and
// the files they name: a usable command line, or a one-line reason naming
// the option and what is wrong with it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "phone/NotificationHost.h"

struct HostOptions {
  NotificationHost::Options host;
  // Root certificates the extension trusts beside the system's, every one.
  std::vector<std::string> trustAnchorFiles;
  bool help = false;
};

// The options after argv[0], or the reason they are not usable.
std::variant<HostOptions, std::string> parseHostOptions(const std::vector<std::string>& arguments);

extern const char kHostUsage[];
