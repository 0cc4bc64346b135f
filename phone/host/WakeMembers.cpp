/*
 * Checks the members of a push's JSON one at a time and turns what it finds into clauses for the
 * developer to read. Lookups go through one helper that yields a pointer or null, so a userInfo
 * that is not an object reads as one with no members. The faults and the cautions both parse "o"
 * with the report's path already appended, so they judge the whole URL rather than the origin
 * alone. Nothing is kept between calls, and they may come in any order.
 */
#include "phone/host/WakeMembers.h"

#include <strings.h>

#include <string_view>

#include "phone/host/QuotedText.h"
#include "platform/Foundation/URL.h"

namespace WakeMembers {
namespace {

// The text that marks a wake push, exactly.
constexpr std::string_view kMarker = "wake";
// The one scheme the report is sent over, exactly.
constexpr std::string_view kScheme = "https";

// `text` in double quotes, on one line, cut at kQuotedBytes.
std::string quote(std::string_view text) { return quotedOnOneLine(text, kQuotedBytes); }

std::string name(const char* key) { return std::string("\"") + key + "\""; }

// The article is part of each phrase because callers put it straight after " is ". A kind not
// listed falls to the default, so 1 and 1.5 are both "a number".
const char* kindOf(const JSONValue& value) {
  switch (value.type()) {
    case JSONValue::value_t::null:
      return "null";
    case JSONValue::value_t::boolean:
      return "a boolean";
    case JSONValue::value_t::array:
      return "an array";
    case JSONValue::value_t::object:
      return "an object";
    case JSONValue::value_t::string:
      return "a text";
    default:
      return "a number";
  }
}

// The pointer leads into `userInfo` and is good only while that lives unchanged. A member whose
// value is JSON null is still found, so it is reported as "is null" and not as missing.
const JSONValue* member(const JSONValue& userInfo, const char* key) {
  if (!userInfo.is_object()) return nullptr;
  const auto found = userInfo.find(key);
  return found == userInfo.end() ? nullptr : &*found;
}

// "d" and "r": texts that are not empty.
void checkIdentifier(const JSONValue& userInfo, const char* key, const char* what,
                     std::vector<std::string>& faults) {
  const JSONValue* value = member(userInfo, key);
  if (value == nullptr) {
    faults.push_back(name(key) + " (the " + what + ") is missing");
  } else if (!value->is_string()) {
    faults.push_back(name(key) + " is " + kindOf(*value) + ", where the " + what +
                     " must be a text");
  } else if (value->get_ref<const std::string&>().empty()) {
    faults.push_back(name(key) + " (the " + what + ") is empty");
  }
}

// Adds one fault at most: each test relies on the earlier ones having passed, and the first that
// fails ends the check.
void checkOrigin(const JSONValue& userInfo, std::vector<std::string>& faults) {
  const JSONValue* value = member(userInfo, "o");
  if (value == nullptr) {
    faults.push_back("\"o\" (the wake server's https origin) is missing");
    return;
  }
  if (!value->is_string()) {
    faults.push_back(std::string("\"o\" is ") + kindOf(*value) +
                     ", where the wake server's origin must be a text");
    return;
  }
  const std::string& origin = value->get_ref<const std::string&>();
  if (origin.empty()) {
    faults.push_back("\"o\" is empty, where the wake server's https origin belongs");
    return;
  }
  const std::optional<URL> url = URL::parse(origin + kSeenPath);
  if (!url) {
    faults.push_back("\"o\" is " + quote(origin) + ", which followed by \"" + kSeenPath +
                     "\" is not a URL");
  } else if (!url->scheme()) {
    faults.push_back("\"o\" is " + quote(origin) + ", which has no scheme: it begins https://");
  } else if (*url->scheme() != kScheme) {
    // The sizes must match first, since strncasecmp looks at only five bytes: "HTTPS" differs in
    // case only, while "httpsx" would otherwise pass for the same word.
    const bool caseOnly =
        url->scheme()->size() == kScheme.size() &&
        ::strncasecmp(url->scheme()->c_str(), kScheme.data(), kScheme.size()) == 0;
    faults.push_back("\"o\" is " + quote(origin) + ", whose scheme is " + quote(*url->scheme()) +
                     (caseOnly ? ", not exactly \"https\" (letter case counts)"
                               : ": the report goes only over https"));
  }
}

}  // namespace

// The clauses come in a fixed order, "rvk", "o", "d", "r", with at most one for each member.
std::vector<std::string> faults(const JSONValue& userInfo) {
  std::vector<std::string> found;
  const JSONValue* marker = member(userInfo, "rvk");
  if (marker == nullptr) {
    found.push_back("\"rvk\": \"wake\", which marks a wake push, is missing");
  } else if (!marker->is_string()) {
    found.push_back(std::string("\"rvk\" is ") + kindOf(*marker) + ", not the text \"wake\"");
  } else if (const std::string& text = marker->get_ref<const std::string&>(); text != kMarker) {
    // "Wake" gets the hint about letter case; "wakeup" has six bytes against four and is just not
    // "wake".
    const bool caseOnly = text.size() == kMarker.size() &&
                          ::strncasecmp(text.c_str(), kMarker.data(), kMarker.size()) == 0;
    found.push_back("\"rvk\" is " + quote(text) +
                    (caseOnly ? ", not exactly \"wake\" (letter case counts)" : ", not \"wake\""));
  }
  checkOrigin(userInfo, found);
  checkIdentifier(userInfo, "d", "device", found);
  checkIdentifier(userInfo, "r", "receipt", found);
  return found;
}

// Presence alone counts: a member that is null, empty or of the wrong type still makes this false.
bool carriesNone(const JSONValue& userInfo) {
  for (const char* key : {"rvk", "o", "d", "r"}) {
    if (member(userInfo, key) != nullptr) return false;
  }
  return true;
}

// Gives one caution at most. The scheme is not looked at here, so an "o" can have both a fault and
// a caution.
std::vector<OriginCaution> originCautions(const JSONValue& userInfo) {
  std::vector<OriginCaution> cautions;
  const JSONValue* value = member(userInfo, "o");
  if (value == nullptr || !value->is_string()) return cautions;
  const std::string& origin = value->get_ref<const std::string&>();
  const std::optional<URL> url = URL::parse(origin + kSeenPath);
  if (!url) return cautions;
  // Tested before the query because an "o" with both loses the appended path to the fragment,
  // which is cut off before sending.
  if (url->fragment()) {
    // Cut at the first '#', which drops the fragment together with the path that was appended to
    // it.
    const std::string sent = url->absoluteString().substr(0, url->absoluteString().find('#'));
    cautions.push_back({OriginCaution::Kind::fragment,
                        "\"o\" holds a fragment, and a fragment is never sent: the report goes "
                        "to " +
                            quote(sent) + ", without \"" + kSeenPath +
                            "\"; give \"o\" without '#'"});
  } else if (url->query()) {
    cautions.push_back({OriginCaution::Kind::query,
                        "\"o\" holds a query, so \"" + std::string(kSeenPath) +
                            "\" lands in the query: the report goes to " +
                            quote(url->absoluteString()) + "; give \"o\" without '?'"});
  } else if (origin.ends_with('/')) {
    // The path begins with '/' itself, so the joined URL holds "//api/v1/wake/seen".
    cautions.push_back({OriginCaution::Kind::trailingSlash,
                        "\"o\" ends in '/', so the report goes to " + quote(url->absoluteString()) +
                            ", with a doubled slash; give \"o\" without the trailing slash"});
  }
  return cautions;
}

// Returns a copy, which may outlive `userInfo`. It is unset in the same cases where the check of
// "r" reports a fault.
std::optional<std::string> receipt(const JSONValue& userInfo) {
  const JSONValue* value = member(userInfo, "r");
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

}  // namespace WakeMembers
