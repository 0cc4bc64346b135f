/*
 * Turns the command line into a HostOptions, or into one sentence saying what is wrong with it.
 * getopt_long walks a private copy of the arguments; host settings are checked and stored as they
 * are met, while push-service options are gathered by name and judged together after the walk,
 * because they may come in any order and are needed all or none. The first mistake found ends
 * parsing, and --help or --version ends it with success. When getopt refuses a word, the message
 * is built from the same option table getopt used.
 */
#include "phone/cli/HostOptions.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

#include "phone/cli/SanitizerBuild.h"
#include "platform/Foundation/LongestDuration.h"
#include "platform/Foundation/OwnedDescriptor.h"
#include "platform/Foundation/URLSessionConfiguration.h"

// GNU's layout, which help2man makes the manual page from: "Usage:" and
// "or:" lines, then the description, then headed lists of options.
const char kHostUsage[] =
    "Usage: RavelwickWake [OPTION]... < PUSHES\n"
    "  or:  RavelwickWake --apns ADDRESS:PORT PUSH-SERVICE-OPTION... [OPTION]...\n"
    "  or:  RavelwickWake --help | --version\n"
    "Reads pushes from standard input, one JSON payload per line (or, with\n"
    "--apns, takes them as the push service's provider API does), hands each\n"
    "to the notification service extension as the phone would (in a process\n"
    "of its own, under the phone's limits), and writes every shown push to\n"
    "standard output as one JSON object per line.\n"
    "\n"
    "Options take their value as \"--option VALUE\" or \"--option=VALUE\";\n"
    "\"--\" ends the options.\n"
    "\n"
    "Options:\n"
    "  --expire-after SECONDS  time an extension has per push, 0 to 31536000\n"
    "                          (default 30)\n"
    "  --extension-idle SECONDS  an extension holding no push ends after this,\n"
    "                          0 to 31536000 (default 30)\n"
    "  --memory-limit MIB      the extension's private memory ceiling, 0.0625\n"
    "                          to 65536 (default 24)\n"
    "  --ca-file PEM           trust these root certificates beside the system's;\n"
    "                          may be given more than once\n"
    "  --har FILE              write every seen exchange as HAR 1.2 to FILE\n"
    "  --junit FILE            write every shown push as a JUnit XML test case to\n"
    "                          FILE, a failure for each wake push not rewritten\n"
    "  --strict[=warnings]     exit with status 3 when a wake push was not\n"
    "                          rewritten (one whose server said none wait\n"
    "                          passes); with =warnings also when a shown push\n"
    "                          carries warnings\n"
    "  -v, --verbose           one line per push on standard error, and a summary;\n"
    "                          with --apns also one per refused request, saying\n"
    "                          what did not match\n"
    "  -h, --help              show this text\n"
    "  --version               show the version and the libraries' versions\n"
    "\n"
    "Push-service options (each one needed with --apns):\n"
    "  --apns ADDRESS:PORT     listen for HTTP/2 pushes (127.0.0.1:2197, [::1]:2197;\n"
    "                          port 0 picks a free one)\n"
    "  --apns-certificate PEM  the endpoint's TLS certificate chain\n"
    "  --apns-key PEM          its private key\n"
    "  --device-token HEX      the device token this phone answers to (64 digits)\n"
    "  --topic BUNDLE_ID       the app's bundle ID\n"
    "  --provider-key PEM      the provider's token signing key (.p8) or its public key\n"
    "  --key-id KID            the signing key's id (the tokens' \"kid\")\n"
    "  --team-id TEAM          the provider's team (the tokens' \"iss\")\n"
    "\n"
    "Files written (--har, --junit) are complete after every push, and have\n"
    "mode 0600.\n"
    "\n"
    "Exit status:\n"
    "  0      every push read was shown and written\n"
    "  1      a line of input was refused, or reading input, writing standard\n"
    "         output or writing the --har or --junit file failed (also when\n"
    "         --help or --version cannot be written)\n"
    "  2      a command-line mistake, a file it names that cannot be used, an\n"
    "         endpoint that cannot start, standard output closed at start, or too\n"
    "         few descriptors to start\n"
    "  3      with --strict, every push was shown and written but a wake push\n"
    "         was not rewritten (or, with --strict=warnings, a push carried\n"
    "         warnings); standard error names the pushes\n"
    "  128+N  stopped by signal N (SIGINT, SIGTERM, SIGHUP) after showing every\n"
    "         push read as sent\n";

const char kHostUsageHint[] = "Try 'RavelwickWake --help'.";

namespace {

// Values getopt_long returns for options without a short form.
enum LongOnly : int {
  // Starts above every value a char option can have, so no long-only option collides with 'h', 'v'
  // or getopt's own '?' and ':'.
  kExpireAfter = 256,
  kMemoryLimit,
  kExtensionIdle,
  kCaFile,
  kHar,
  kJunit,
  kStrict,
  kVersion,
  kApns,
  kApnsCertificate,
  kApnsKey,
  kDeviceToken,
  kTopic,
  kProviderKey,
  kKeyId,
  kTeamId,
};

// The null third field makes getopt_long return the fourth, and the all-null row ends its scan and
// the ones below. An option added here without a case of its own in parseHostOptions falls into
// the default there and is taken for a push-service option.
constexpr option kLongOptions[] = {
    {"expire-after", required_argument, nullptr, kExpireAfter},
    {"memory-limit", required_argument, nullptr, kMemoryLimit},
    {"extension-idle", required_argument, nullptr, kExtensionIdle},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"har", required_argument, nullptr, kHar},
    {"junit", required_argument, nullptr, kJunit},
    {"strict", optional_argument, nullptr, kStrict},
    {"verbose", no_argument, nullptr, 'v'},
    {"apns", required_argument, nullptr, kApns},
    {"apns-certificate", required_argument, nullptr, kApnsCertificate},
    {"apns-key", required_argument, nullptr, kApnsKey},
    {"device-token", required_argument, nullptr, kDeviceToken},
    {"topic", required_argument, nullptr, kTopic},
    {"provider-key", required_argument, nullptr, kProviderKey},
    {"key-id", required_argument, nullptr, kKeyId},
    {"team-id", required_argument, nullptr, kTeamId},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
// A leading ':' makes a missing value ':' rather than '?'; getopt prints
// nothing itself.
constexpr char kShortOptions[] = ":hv";

// The long name of the option getopt_long returns as `value`.
const char* longName(int value) {
  // Stops at the closing row for an unknown value and then gives an empty string, so the result is
  // never null.
  const option* entry = kLongOptions;
  while (entry->name != nullptr && entry->val != value) ++entry;
  return entry->name != nullptr ? entry->name : "";
}

// The long options a word given as "--word" or "--word=value" may name: the
// one it spells out, else every one it abbreviates.
std::vector<const option*> candidates(std::string_view word) {
  // Follows getopt_long's own matching, so the message agrees with the refusal. "ex" finds
  // expire-after and extension-idle and is ambiguous.
  std::vector<const option*> found;
  for (const option* entry = kLongOptions; entry->name != nullptr; ++entry) {
    // An exact name drops whatever was collected before it: "apns" means that option alone,
    // although apns-certificate and apns-key begin with it as well.
    if (word == entry->name) return {entry};
    if (std::string_view(entry->name).substr(0, word.size()) == word) found.push_back(entry);
  }
  return found;
}

// What is wrong with `argument`, which getopt refused.
std::string refusal(std::string_view argument, int shortOption, bool missingValue) {
  // A short option is named by its letter, which getopt supplies. For a long one there is no
  // letter, so the rest of the function works from the word itself.
  if (argument.substr(0, 2) != "--") {
    if (missingValue) return std::string(argument) + " needs a value";
    return "unknown option '-" + std::string(1, static_cast<char>(shortOption)) + "'";
  }
  // Cuts off any value: in "--har=x" the '=' is at 5, so three characters from index 2 give "har".
  // Without an '=' the rest of the word is taken.
  const std::size_t equals = argument.find('=');
  const std::string_view word =
      argument.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
  // The empty word of "--=x" would abbreviate every option, so it is given no candidates and
  // reported as unknown.
  const std::vector<const option*> named =
      word.empty() ? std::vector<const option*>() : candidates(word);
  // Only the part before '=' is repeated, so the value stays out of the message.
  if (named.empty()) return "unknown option '" + std::string(argument.substr(0, equals)) + "'";
  if (named.size() > 1) {
    std::string message = "option '--" + std::string(word) + "' is ambiguous; it may be";
    for (const option* entry : named) message += std::string(" --") + entry->name;
    return message;
  }
  // Uses the full name even when an abbreviation was typed. With one candidate left and no value
  // missing, the refusal must be about a value that was not wanted: "--verb=1" gives "--verbose
  // takes no value".
  const std::string name = std::string("--") + named.front()->name;
  return missingValue ? name + " needs a value" : name + " takes no value";
}

// Plain decimal: digits, optionally a point and more digits. No sign, space,
// exponent or hexadecimal form.
std::optional<double> plainDecimal(std::string_view text) {
  // Splits at the first point, so in "1.2.3" the fraction is "2.3" and fails the digit test. ".5"
  // fails for its empty whole part and "5." for its empty fraction.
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
  // from_chars ignores the locale, so the point is the decimal mark everywhere. The digit tests
  // have already shut out "inf", "nan" and signs, and a number too large for a double gives
  // nothing.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Why the file `path` cannot be opened for reading, in the system's words;
// nothing when it can. Opening never waits (a FIFO with no writer is no
// reason to hang at start).
std::optional<std::string> unreadable(const std::string& path) {
  const OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::string("cannot be read: ") + std::strerror(errno);
  // A directory opens without error when only reading is asked for, so success above does not
  // settle it; the file type has to be asked for. If fstat itself fails, no problem is reported.
  struct stat status {};
  const bool directory = ::fstat(file.get(), &status) == 0 && S_ISDIR(status.st_mode);
  if (directory) return std::string("is a directory, not a PEM file");
  return std::nullopt;
}

// Two hexadecimal digits for each of the token's 32 bytes.
constexpr std::size_t kDeviceTokenDigits = 64;

// Why `text` is not a listening address the endpoint can take; nothing when
// it is.
std::optional<std::string> listenAddressProblem(const std::string& text) {
  if (ProviderEndpoint::parseListenAddress(text)) return std::nullopt;
  const std::size_t colon = text.rfind(':');
  // Splitting at the last colon keeps the colons of an IPv6 address out of the port. A port of
  // 70000 is then blamed on its range; a host name with port 2197 has a fitting port, so its
  // address is blamed.
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  // Digits after the last colon make a port that is too large, or else an
  // address that is not numeric is to blame.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return "--apns takes ADDRESS:PORT with a PORT from 0 to 65535 (0 picks a free one); " + port +
           " is out of range";
  }
  return "--apns takes ADDRESS:PORT with a numeric address (127.0.0.1:2197, [::1]:2197), "
         "not '" +
         text + "'";
}

// The push service's options, all or none, into `options`; the reason
// when they are not usable.
std::optional<std::string> pushServiceOptions(const std::map<std::string, std::string>& given,
                                              HostOptions& options) {
  // The array's order decides which missing option is named first. Once the loop has passed, every
  // at() below is sure to find its key.
  for (const char* required : {"--apns", "--apns-certificate", "--apns-key", "--device-token",
                               "--topic", "--provider-key", "--key-id", "--team-id"}) {
    if (given.count(required) == 0) {
      // The map must not be empty, which the caller ensures before calling. It is sorted by name,
      // so with only --topic and --key-id given the message reads "--apns is needed with
      // --key-id".
      return std::string(required) + " is needed with " +
             (given.count("--apns") ? "--apns" : given.begin()->first);
    }
  }
  if (std::optional<std::string> problem = listenAddressProblem(given.at("--apns"))) {
    return problem;
  }
  const std::string& token = given.at("--device-token");
  // The length is tested along with the digits, so the one message covers both mistakes and
  // reports the number of characters received.
  if (token.size() != kDeviceTokenDigits ||
      token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return "--device-token takes hexadecimal digits, " + std::to_string(kDeviceTokenDigits) +
           " of them (the device's 32-byte token), not '" + token + "' (" +
           std::to_string(token.size()) + " characters)";
  }
  // These files are only tried for opening, so that a wrong path is reported beside the option
  // that named it; whether they hold usable keys or certificates is not looked at here.
  for (const char* file : {"--apns-certificate", "--apns-key", "--provider-key"}) {
    if (std::optional<std::string> problem = unreadable(given.at(file))) {
      return std::string(file) + " '" + given.at(file) + "' " + *problem;
    }
  }
  // Dereferenced without a test because listenAddressProblem returned nothing, which it does only
  // when this same parse succeeds.
  const std::pair<std::string, std::uint16_t> address =
      *ProviderEndpoint::parseListenAddress(given.at("--apns"));
  // Built apart and moved in last, so options.pushService is set only when every check has passed.
  ProviderEndpoint::Options endpoint;
  endpoint.address = address.first;
  endpoint.port = address.second;
  endpoint.certificateFile = given.at("--apns-certificate");
  endpoint.keyFile = given.at("--apns-key");
  endpoint.deviceToken = token;
  endpoint.topic = given.at("--topic");
  endpoint.providerKeyFile = given.at("--provider-key");
  endpoint.keyId = given.at("--key-id");
  endpoint.teamId = given.at("--team-id");
  options.pushService = std::move(endpoint);
  return std::nullopt;
}

// The upper bound for both --expire-after and --extension-idle; the bound itself is accepted.
constexpr double kLongestExpirySeconds = std::chrono::duration<double>(kLongestDuration).count();
// The number is also written out in the usage text. Should kLongestDuration change, the build
// stops here until those texts are changed with it.
static_assert(kLongestExpirySeconds == 31536000, "the refusals below name it");
// Below some pages an extension cannot even start: a smaller ceiling would
// only kill every extension, so it is refused rather than taken.
constexpr double kSmallestMemoryLimitMiB = 1.0 / 16;
// Far above any phone's ceiling, and within what a machine can hold.
constexpr double kLargestMemoryLimitMiB = 64.0 * 1024;

// A sanitizer's runtime keeps its own memory in the extension's anonymous
// memory, so such builds start from a ceiling the runtime fits under; an
// explicit limit still holds.
constexpr std::size_t kDefaultMemoryLimitBytes =
    kSanitizerBuild ? std::size_t{1} << 30 : NotificationHost::kDefaultMemoryLimitBytes;

}  // namespace

std::variant<HostOptions, std::string> parseHostOptions(const std::vector<std::string>& arguments) {
  // Starts from the defaults of HostOptions and is changed only by the options found; on a mistake
  // it is dropped and the message is returned in its place.
  HostOptions options;
  // Keyed by full long name including the dashes, as pushServiceOptions looks them up. An option
  // given twice keeps its last value.
  std::map<std::string, std::string> pushService;
  // Set before the walk so that an explicit --memory-limit overrides it, in a sanitizer build too.
  options.host.memoryLimitBytes = kDefaultMemoryLimitBytes;

  // getopt permutes the pointers (never the texts) and keeps its state in
  // globals; optind 0 starts it afresh.
  std::vector<std::string> texts = arguments;
  // getopt takes the first element for the program's name and skips it. It is inserted before any
  // pointer is taken, because growing the vector would invalidate them.
  texts.insert(texts.begin(), "RavelwickWake");
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(texts.size());
  // Since getopt's state is global, two threads must not parse at the same time; calls one after
  // another are fine because of this reset.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int found = ::getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
    // Reached at the end of the words or at "--"; whatever follows is left for the check after the
    // loop.
    if (found == -1) break;
    if (found == '?' || found == ':') {
      return refusal(argv[optind - 1], optopt, found == ':');
    }
    // No value and an empty one ("--har=") look the same from here on, so options that need a
    // value test for emptiness themselves, and --strict looks at optarg instead.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (found) {
      case 'h':
        // Returns at once, so what follows is not examined: "--help --bogus" shows the help, while
        // "--bogus --help" is refused. The same holds for --version.
        options.help = true;
        return options;
      case kVersion:
        options.version = true;
        return options;
      case 'v':
        options.verbose = true;
        break;
      case kHar:
        // getopt is content with "--har=", since a value is present though empty; without this
        // test it would be taken as a file with no name.
        if (value.empty()) return std::string("--har needs a value");
        options.harFile = value;
        break;
      case kJunit:
        if (value.empty()) return std::string("--junit needs a value");
        options.junitFile = value;
        break;
      case kStrict:
        // An optional value is recognised only after '=', so "--strict warnings" sets the plain
        // gate and leaves "warnings" to be refused as a stray argument. "--strict=" has an empty
        // optarg, not a null one, and is refused here.
        if (optarg == nullptr) {
          options.gate = RunReport::Gate::notRewritten;
        } else if (value == "warnings") {
          options.gate = RunReport::Gate::warnings;
        } else {
          return "--strict takes no value or '=warnings', not '" + value + "'";
        }
        break;
      case kExpireAfter: {
        const std::optional<double> seconds = plainDecimal(value);
        // Only the upper bound needs a test, because plainDecimal lets no negative number or NaN
        // through. Zero is allowed.
        if (!seconds || *seconds > kLongestExpirySeconds) {
          return "--expire-after takes plain decimal seconds from 0 to 31536000 (a year), not '" +
                 value + "'";
        }
        options.host.expireAfter = NotificationHost::Duration(*seconds);
        break;
      }
      case kExtensionIdle: {
        const std::optional<double> seconds = plainDecimal(value);
        // The same range as for --expire-after, with zero again allowed.
        if (!seconds || *seconds > kLongestExpirySeconds) {
          return "--extension-idle takes plain decimal seconds from 0 to 31536000 (a year), "
                 "not '" +
                 value + "'";
        }
        options.host.extensionIdle = NotificationHost::Duration(*seconds);
        break;
      }
      case kMemoryLimit: {
        // Both ends are tested here, as zero is a plain decimal but far below the smallest
        // ceiling.
        const std::optional<double> mebibytes = plainDecimal(value);
        if (!mebibytes || *mebibytes < kSmallestMemoryLimitMiB ||
            *mebibytes > kLargestMemoryLimitMiB) {
          return "--memory-limit takes plain decimal MiB from 0.0625 (64 KiB) to 65536 "
                 "(64 GiB), not '" +
                 value + "'";
        }
        // The range test has to come first, since converting a double that does not fit the
        // integer type is undefined. 24 gives 25165824 bytes, and 1.3 gives 1363148, the fraction
        // of a byte being dropped.
        options.host.memoryLimitBytes = static_cast<std::size_t>(*mebibytes * (1 << 20));
        break;
      }
      // The file is read while the walk is still going on, so an unusable one is reported ahead of
      // a mistake in any later option.
      case kCaFile:
        // Read once, here: the extension is handed the certificates, never
        // the path.
        if (std::optional<std::string> problem =
                URLSessionConfiguration::readTrustAnchorFile(value, options.trustAnchors)) {
          return "--ca-file '" + value + "' " + *problem;
        }
        break;
      default: {
        // One of the push service's options; checked together at the end.
        const std::string name = std::string("--") + longName(found);
        // The name comes from the table rather than from the word typed, so an abbreviation such
        // as "--top" is stored, and complained about, as "--topic".
        if (value.empty()) return name + " needs a value";
        pushService[name] = value;
        break;
      }
    }
  }
  // getopt has moved words that are not options to the end, so optind points at the first of them
  // wherever it stood. Words after "--" are caught here as well.
  if (optind < argc) {
    return "unexpected argument '" + std::string(argv[optind]) +
           "': RavelwickWake takes options only";
  }
  // A single push-service option is enough to require the whole set, so leaving out --apns itself
  // is reported instead of the others being quietly ignored.
  if (!pushService.empty()) {
    if (std::optional<std::string> problem = pushServiceOptions(pushService, options)) {
      return *problem;
    }
  }
  return options;
}
