// The phone's command line, GNU style (glibc's getopt_long): "--opt value"
// and "--opt=value", unique abbreviations of long options, "--" ending the
// options. Parsing is a function of the arguments and the files they name:
// a usable command line, or a one-line reason naming the option and what is
// wrong with it. It uses getopt's process-wide state, so it runs on one
// thread at a time (the phone parses once, at start).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "phone/PushService/ProviderEndpoint.h"
#include "phone/host/NotificationHost.h"
#include "phone/record/RunReport.h"

struct HostOptions {
  NotificationHost::Options host;
  // Set with --apns: the phone takes pushes as the push service's provider
  // API instead of from standard input.
  std::optional<ProviderEndpoint::Options> pushService;
  // --har FILE: where every seen exchange is written as HAR 1.2; empty for
  // none.
  std::string harFile;
  // --junit FILE: every shown push as a JUnit XML test case; empty for none.
  std::string junitFile;
  // --strict[=warnings]: what fails the exit status although every push was
  // shown.
  RunReport::Gate gate = RunReport::Gate::off;
  // --verbose, -v: one line per push on standard error, and a summary.
  bool verbose = false;
  // --help, -h and --version: print and exit; nothing else is looked at
  // past them.
  bool help = false;
  bool version = false;
  // The certificates of every --ca-file, as PEM text, read once at start.
  std::string trustAnchors;
};

// The options after argv[0], or the reason they are not usable.
std::variant<HostOptions, std::string> parseHostOptions(const std::vector<std::string>& arguments);

// The text --help prints, exit codes included.
extern const char kHostUsage[];
// The line printed after a command-line mistake.
extern const char kHostUsageHint[];
