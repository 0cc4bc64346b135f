#include "phone/HostOptions.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <string_view>

#include "phone/SanitizerBuild.h"
#include "platform/Foundation/curl/TrustAnchors.h"

const char kHostUsage[] =
    "usage: RavelwickWake [--expire-after SECONDS] [--memory-limit MIB] [--ca-file PEM]...\n"
    "       RavelwickWake --apns ADDRESS:PORT --apns-certificate PEM --apns-key PEM\n"
    "                     --device-token HEX --topic BUNDLE_ID --provider-key PEM\n"
    "                     --key-id KID --team-id TEAM [the options above]\n"
    "\n"
    "Reads pushes from standard input, one JSON payload per line (or, with\n"
    "--apns, takes them as the push service's provider API does), hands each\n"
    "to the notification service extension as the phone would (in a process\n"
    "of its own, under the phone's limits), and writes every shown push to\n"
    "standard output as one JSON object per line.\n"
    "\n"
    "  --expire-after SECONDS  time an extension has per push (default 30)\n"
    "  --memory-limit MIB      the extension's private memory ceiling (default 24)\n"
    "  --ca-file PEM           trust these root certificates beside the system's;\n"
    "                          may be given more than once\n"
    "  --apns ADDRESS:PORT     listen for HTTP/2 pushes (127.0.0.1:2197, [::1]:2197)\n"
    "  --apns-certificate PEM  the endpoint's TLS certificate chain\n"
    "  --apns-key PEM          its private key\n"
    "  --device-token HEX      the device token this phone answers to\n"
    "  --topic BUNDLE_ID       the app's bundle ID\n"
    "  --provider-key PEM      the provider's token signing key (.p8) or its public key\n"
    "  --key-id KID            the signing key's id (the tokens' \"kid\")\n"
    "  --team-id TEAM          the provider's team (the tokens' \"iss\")\n"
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

// The push service's options, all or none, into `options`; the reason
// when they are not usable.
std::optional<std::string> pushServiceOptions(const std::map<std::string, std::string>& given,
                                              HostOptions& options) {
  for (const char* required : {"--apns", "--apns-certificate", "--apns-key", "--device-token",
                               "--topic", "--provider-key", "--key-id", "--team-id"}) {
    if (given.count(required) == 0) {
      return std::string(required) + " is needed with " +
             (given.count("--apns") ? "--apns" : given.begin()->first);
    }
  }
  std::optional<std::pair<std::string, std::uint16_t>> address =
      ProviderEndpoint::parseListenAddress(given.at("--apns"));
  if (!address) {
    return "--apns takes ADDRESS:PORT with a numeric address, not '" + given.at("--apns") + "'";
  }
  const std::string& token = given.at("--device-token");
  if (token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return "--device-token takes hexadecimal digits, not '" + token + "'";
  }
  ProviderEndpoint::Options endpoint;
  endpoint.address = address->first;
  endpoint.port = address->second;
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

constexpr double kLongestExpirySeconds = 365.0 * 24 * 3600;
constexpr double kLargestMemoryLimitMiB = 1024.0 * 1024;

// A sanitizer's runtime keeps its own memory in the extension's anonymous
// memory, so such builds start from a ceiling the runtime fits under; an
// explicit limit still holds.
constexpr std::size_t kDefaultMemoryLimitBytes =
    kSanitizerBuild ? std::size_t{1} << 30 : std::size_t{24} << 20;

}  // namespace

std::variant<HostOptions, std::string> parseHostOptions(const std::vector<std::string>& arguments) {
  HostOptions options;
  std::map<std::string, std::string> pushService;
  options.host.memoryLimitBytes = kDefaultMemoryLimitBytes;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& option = arguments[index];
    if (option == "--help" || option == "-h") {
      options.help = true;
      return options;
    }
    static const char* const kPushServiceOptions[] = {
        "--apns",  "--apns-certificate", "--apns-key", "--device-token",
        "--topic", "--provider-key",     "--key-id",   "--team-id",
    };
    const bool forPushService =
        std::find(std::begin(kPushServiceOptions), std::end(kPushServiceOptions), option) !=
        std::end(kPushServiceOptions);
    if (option != "--expire-after" && option != "--ca-file" && option != "--memory-limit" &&
        !forPushService) {
      return "unknown option '" + option + "'";
    }
    if (index + 1 >= arguments.size()) return option + " needs a value";
    const std::string& value = arguments[++index];
    if (forPushService) {
      if (value.empty()) return option + " needs a value";
      pushService[option] = value;
    } else if (option == "--expire-after") {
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
      if (std::optional<std::string> problem =
              TrustAnchors::readFile(value, options.trustAnchors)) {
        return "--ca-file '" + value + "' " + *problem;
      }
    }
  }
  if (!pushService.empty()) {
    if (std::optional<std::string> problem = pushServiceOptions(pushService, options)) {
      return *problem;
    }
  }
  return options;
}
