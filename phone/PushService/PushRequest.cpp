/*
 * Judges one push request against a fixed sequence of checks and answers with either the accepted
 * push or the first refusal met. The sequence runs from method, path and repeated fields through
 * the provider token and its update limit to the device token, apns-id, push type, topic,
 * priority, expiration, collapse id and body. The order matters: it decides which reason a request
 * with several mistakes gets, and nothing about the device token or payload is judged before the
 * sender is authenticated. Push types, their header names and their topic suffixes come from one
 * table that the lookups and the topic checks share. The remaining functions make and check
 * apns-ids and render results as JSON.
 */
#include "phone/PushService/PushRequest.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "phone/PushService/DiagnosticText.h"

namespace PushService {
namespace {

// The reasons and statuses of the provider API's replies.
namespace Reason {
// Refusal keeps its reason as a string_view, so each reason has to be a literal like these; a name
// put together at run time would dangle once evaluate returns.
constexpr std::string_view kBadCollapseId = "BadCollapseId";
constexpr std::string_view kBadDeviceToken = "BadDeviceToken";
constexpr std::string_view kBadExpirationDate = "BadExpirationDate";
constexpr std::string_view kBadMessageId = "BadMessageId";
constexpr std::string_view kBadPath = "BadPath";
constexpr std::string_view kBadPriority = "BadPriority";
constexpr std::string_view kDeviceTokenNotForTopic = "DeviceTokenNotForTopic";
constexpr std::string_view kDuplicateHeaders = "DuplicateHeaders";
constexpr std::string_view kExpiredProviderToken = "ExpiredProviderToken";
constexpr std::string_view kInvalidProviderToken = "InvalidProviderToken";
constexpr std::string_view kInvalidPushType = "InvalidPushType";
constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
constexpr std::string_view kMissingDeviceToken = "MissingDeviceToken";
constexpr std::string_view kMissingProviderToken = "MissingProviderToken";
constexpr std::string_view kMissingTopic = "MissingTopic";
constexpr std::string_view kPayloadEmpty = "PayloadEmpty";
constexpr std::string_view kPayloadTooLarge = "PayloadTooLarge";
constexpr std::string_view kTooManyProviderTokenUpdates = "TooManyProviderTokenUpdates";
constexpr std::string_view kTopicDisallowed = "TopicDisallowed";
}  // namespace Reason

// The closing slash counts: evaluate drops it to recognise the bare path, and skips the whole
// prefix to reach the device token.
constexpr std::string_view kDevicePathPrefix = "/3/device/";

// One row ties a push type to its header value and topic suffix, so a new type is taught to the
// lookups, the topic checks and the refusal texts in one place.
struct PushTypeInfo {
  PushType type;
  std::string_view name;
  // What the app's bundle ID is followed by in the apns-topic of this type.
  std::string_view topicSuffix;
};

// Every PushType needs a row, since infoOf aborts without one. Keep the 9 in step with the rows:
// too few rows would leave blank entries whose empty name an empty apns-push-type would match.
constexpr std::array<PushTypeInfo, 9> kPushTypes = {{
    {PushType::alert, "alert", ""},
    {PushType::background, "background", ""},
    {PushType::location, "location", ".location-query"},
    {PushType::voip, "voip", ".voip"},
    {PushType::complication, "complication", ".complication"},
    {PushType::fileProvider, "fileprovider", ".pushkit.fileprovider"},
    {PushType::mdm, "mdm", ""},
    {PushType::liveActivity, "liveactivity", ".push-type.liveactivity"},
    {PushType::pushToTalk, "pushtotalk", ".voip-ptt"},
}};

// The header fields the service reads; each may appear once.
constexpr std::array<std::string_view, 7> kSingleFields = {
    "authorization", "apns-id",         "apns-push-type",   "apns-topic",
    "apns-priority", "apns-expiration", "apns-collapse-id",
};

// Plain comparisons keep the answer independent of the locale and defined for negative char
// values, which std::isxdigit does not promise.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Folds ASCII letters alone: 'Q' - 'A' + 'a' is 'q', and any other byte comes back as it was.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first so that the loop can index both texts with one counter. Used for the
// "bearer" scheme and for device tokens.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of the field `name`, or nothing when it is absent.
std::optional<std::string_view> field(const PushRequest& request, std::string_view name) {
  // Names are compared exactly, which relies on the request carrying them in lower case. The first
  // match wins, and the view returned points into the request, so it must not outlive it.
  for (const auto& [key, value] : request.headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// The first field read once that came more than once, and how often.
std::optional<std::pair<std::string_view, int>> duplicateField(const PushRequest& request) {
  // The walk follows kSingleFields, not the order of arrival: when both apns-topic and
  // authorization come twice, authorization is the one reported. Fields outside the list may
  // repeat freely.
  for (const std::string_view name : kSingleFields) {
    int count = 0;
    for (const auto& header : request.headers) {
      if (header.first == name) ++count;
    }
    // The view returned points into the static table, so it stays valid after the request is gone.
    if (count > 1) return std::pair(name, count);
  }
  return std::nullopt;
}

// The token of "bearer <token>", or nothing when no token is given.
std::optional<std::string_view> bearerToken(std::string_view authorization) {
  // For "Bearer  abc " the scheme matches without regard to case, the character at index 6 is a
  // space, and trimming leaves "abc". "bearerabc" fails on that space.
  constexpr std::string_view kScheme = "bearer";
  // A text no longer than the scheme is turned away first, which keeps the index used for the
  // space in range.
  if (authorization.size() <= kScheme.size() ||
      !equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size() + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  // "bearer" followed by nothing but spaces counts as no token, so the caller answers it as
  // missing rather than invalid.
  if (token.empty()) return std::nullopt;
  return token;
}

// The match is exact, so "Alert" is unknown. Returns null for an unknown name, otherwise a pointer
// into the static table.
const PushTypeInfo* findPushType(std::string_view name) {
  for (const PushTypeInfo& info : kPushTypes) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// For types already known to be valid, so a miss means the table lacks a row; that is a
// programming error and ends the process instead of returning a made-up entry.
const PushTypeInfo& infoOf(PushType type) {
  for (const PushTypeInfo& info : kPushTypes) {
    if (info.type == type) return info;
  }
  std::abort();
}

// True when `topic` is one of the device's app's topics: its bundle ID,
// alone or with the suffix of some push type.
bool isTopicOfApp(std::string_view topic, std::string_view bundleId) {
  // substr clamps its length, so a topic shorter than the bundle ID simply compares unequal here.
  // Passing this test is what makes the next substr safe, as it throws when it starts beyond the
  // end.
  if (topic.substr(0, bundleId.size()) != bundleId) return false;
  const std::string_view suffix = topic.substr(bundleId.size());
  for (const PushTypeInfo& info : kPushTypes) {
    // With the bundle ID "com.example.app", "com.example.app.voip" leaves ".voip" and matches,
    // while "com.example.application" shares the prefix but leaves "lication" and does not.
    if (info.topicSuffix == suffix) return true;
  }
  return false;
}

// Nothing for an empty text, a non-digit or a value beyond 64 bits. The digit loop is needed
// because from_chars would take a leading minus, and "-1" is no acceptable time.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 9223372036854775808 is one more than the type holds, and
  // from_chars reports it as an error instead of wrapping.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The view points at a literal in the table, so callers may keep it.
std::string_view pushTypeName(PushType type) { return infoOf(type).name; }

// Checks the shape only: dashes at 8, 13, 18 and 23 and hexadecimal digits of either case
// elsewhere. Version and variant bits are not looked at, so a provider may send any UUID.
bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

std::string makeApnsId() {
  std::array<unsigned char, 16> bytes{};
  // Without random bytes the ids could repeat, so a failing generator ends the process rather than
  // yielding the zeroed array.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  // The mask keeps the low four random bits and the OR sets the high four: 0xAB becomes 0x4B, so
  // the third group always starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // Version 4.
  // Here the top two bits become 10 and six stay random: 0xFF becomes 0xBF, so the fourth group
  // starts with 8, 9, A or B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash goes in before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits:
    // 32 digits and 4 dashes fill the 36 reserved and satisfy isUUID.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

JSONValue describeDelivery(const AcceptedPush& push) {
  JSONValue delivery = JSONValue::object();
  delivery["pushType"] = pushTypeName(push.pushType);
  delivery["priority"] = push.priority;
  // Tests whether a value is present, not whether it is nonzero, so an expiration of 0, which has
  // a meaning of its own, is still written.
  if (push.expiration) delivery["expiration"] = *push.expiration;
  if (push.collapseId) delivery["collapseId"] = *push.collapseId;
  if (push.replaces) delivery["replaces"] = *push.replaces;
  return delivery;
}

std::string refusalBody(const Refusal& refusal) {
  // Reasons are plain ASCII words: nothing in them needs escaping.
  std::string body = R"({"reason":")";
  body.append(refusal.reason);
  body.append(R"("})");
  return body;
}

Verdict evaluate(const PushRequest& request, const DeviceIdentity& device,
                 std::chrono::system_clock::time_point now, std::string_view generatedApnsId,
                 ProviderToken::UpdateLimit* tokenUpdates,
                 ProviderToken::VerifiedToken* lastVerified) {
  // The reply echoes a well-formed apns-id, refused or not.
  const std::optional<std::string_view> requestedId = field(request, "apns-id");
  // A malformed id is only noted here and refused further down, after authentication. Until then
  // replies carry the generated id, so a bad value is never echoed.
  const bool requestedIdIsValid = requestedId && isUUID(*requestedId);
  const std::string apnsId(requestedIdIsValid ? *requestedId : generatedApnsId);
  // The lambda below captures this flag by reference, so setting it once after the token checks
  // marks every later refusal as authenticated without each return saying so.
  bool authenticated = false;
  const auto refuse = [&apnsId, &authenticated](int status, std::string_view reason,
                                                std::string detail) -> Verdict {
    return Refusal{status, reason, apnsId, authenticated, std::move(detail)};
  };
  // The correct path for this device, offered in the details of path and token refusals. It goes
  // into the detail only, not into the reply body.
  const std::string devicePath = std::string(kDevicePathPrefix) + device.deviceToken;

  if (request.method != "POST") {
    return refuse(405, Reason::kMethodNotAllowed,
                  "the method is " + DiagnosticText::quoted(request.method) +
                      ", not POST: send the push as a POST");
  }
  // "/3/device" itself is the right path with the token left out.
  const std::string_view path = request.path;
  // Accepts "/3/device" and anything starting with "/3/device/", but not "/3/devices". A missing
  // token is thus answered later as MissingDeviceToken, once the provider is known, rather than as
  // BadPath.
  const bool isDevicePath = path == kDevicePathPrefix.substr(0, kDevicePathPrefix.size() - 1) ||
                            path.substr(0, kDevicePathPrefix.size()) == kDevicePathPrefix;
  if (!isDevicePath) {
    return refuse(404, Reason::kBadPath,
                  "the path " + DiagnosticText::quoted(path) +
                      " is not /3/device/<device token>: post to " + devicePath);
  }
  // Has to precede the use of the other fields, because field returns the first match and would
  // silently ignore a second, different value.
  if (const auto duplicate = duplicateField(request)) {
    return refuse(400, Reason::kDuplicateHeaders,
                  "the header field " + std::string(duplicate->first) + " comes " +
                      std::to_string(duplicate->second) + " times: send it once");
  }

  // The provider is known before anything it asks for is looked at.
  const std::optional<std::string_view> authorization = field(request, "authorization");
  const std::optional<std::string_view> token =
      authorization ? bearerToken(*authorization) : std::nullopt;
  if (!token) {
    // The field's value is never repeated: it may be a credential.
    return refuse(403, Reason::kMissingProviderToken,
                  std::string(authorization ? "the authorization field is not \"bearer <token>\""
                                            : "the request has no authorization field") +
                      ": send \"authorization: bearer <provider token>\"");
  }
  ProviderToken::Verdict judged = ProviderToken::verify(*token, device.providerKey, device.keyId,
                                                        device.teamId, now, lastVerified);
  switch (judged.status) {
    case ProviderToken::Status::valid:
      break;
    case ProviderToken::Status::invalid:
      return refuse(403, Reason::kInvalidProviderToken, std::move(judged.detail));
    case ProviderToken::Status::expired:
      return refuse(403, Reason::kExpiredProviderToken, std::move(judged.detail));
  }
  // Only a token that verified reaches the limit, so a forged or expired one cannot change which
  // token counts as in use. The issue time may be dereferenced because a valid verdict carries
  // one.
  std::string tooSoon;
  if (tokenUpdates && !tokenUpdates->admit(*judged.issuedAt, now, &tooSoon)) {
    return refuse(429, Reason::kTooManyProviderTokenUpdates, std::move(tooSoon));
  }
  authenticated = true;

  // The size test guards the substr: the bare "/3/device" is one character shorter than the
  // prefix, and starting beyond its end would throw.
  const std::string_view deviceToken =
      path.size() > kDevicePathPrefix.size() ? path.substr(kDevicePathPrefix.size()) : "";
  if (deviceToken.empty()) {
    return refuse(400, Reason::kMissingDeviceToken,
                  "the path " + DiagnosticText::quoted(path) + " names no device token: post to " +
                      devicePath);
  }
  // Both this check and the next answer BadDeviceToken; they are separate so that the detail can
  // tell a garbled token from one that belongs to another device.
  if (!std::all_of(deviceToken.begin(), deviceToken.end(), isHexDigit)) {
    return refuse(400, Reason::kBadDeviceToken,
                  "the device token " + DiagnosticText::quoted(deviceToken) +
                      " is not hexadecimal: post to " + devicePath);
  }
  if (!equalsIgnoringCase(deviceToken, device.deviceToken)) {
    return refuse(400, Reason::kBadDeviceToken,
                  "the device token " + DiagnosticText::quoted(deviceToken) +
                      " is not this device's, " + device.deviceToken + ": post to " + devicePath);
  }

  if (requestedId && !requestedIdIsValid) {
    return refuse(400, Reason::kBadMessageId,
                  "apns-id " + DiagnosticText::quoted(*requestedId) +
                      " is not a UUID (8-4-4-4-12 hexadecimal digits): send a UUID, or none");
  }

  // Filled in step by step as the fields pass; an early return discards it, so no half-checked
  // push gets out. Without an apns-push-type it stays an alert.
  AcceptedPush push;
  push.apnsId = apnsId;
  if (const std::optional<std::string_view> name = field(request, "apns-push-type")) {
    const PushTypeInfo* info = findPushType(*name);
    if (!info) {
      std::string names;
      for (const PushTypeInfo& known : kPushTypes) {
        names += (names.empty() ? "" : ", ") + std::string(known.name);
      }
      return refuse(400, Reason::kInvalidPushType,
                    "apns-push-type " + DiagnosticText::quoted(*name) + " is none of " + names +
                        ": send one of them, in lower case");
    }
    push.pushType = info->type;
  }
  // Looked up after the field is read, so it covers the default type too. With the bundle ID
  // "com.example.app", a voip push then expects "com.example.app.voip".
  const PushTypeInfo& type = infoOf(push.pushType);
  const std::string expectedTopic = device.topic + std::string(type.topicSuffix);

  const std::optional<std::string_view> topic = field(request, "apns-topic");
  if (!topic || topic->empty()) {
    return refuse(400, Reason::kMissingTopic,
                  std::string(topic ? "apns-topic is empty" : "the request has no apns-topic") +
                      ": send \"apns-topic: " + expectedTopic + "\"");
  }
  // Separates two mistakes: a topic foreign to the app gets DeviceTokenNotForTopic here, while one
  // of the app's topics used with the wrong push type gets TopicDisallowed below.
  if (!isTopicOfApp(*topic, device.topic)) {
    return refuse(400, Reason::kDeviceTokenNotForTopic,
                  "apns-topic " + DiagnosticText::quoted(*topic) + " is not this device's app, " +
                      DiagnosticText::quoted(device.topic) +
                      ": send \"apns-topic: " + expectedTopic + "\"");
  }
  // The device takes no management commands, and each push type has its topic.
  if (push.pushType == PushType::mdm) {
    return refuse(400, Reason::kTopicDisallowed,
                  "the device takes no mdm push: send another push type");
  }
  // The substr cannot throw, since isTopicOfApp has established that the topic begins with the
  // bundle ID. An alert sent to the ".voip" topic fails here, as its suffix is empty.
  if (topic->substr(device.topic.size()) != type.topicSuffix) {
    return refuse(400, Reason::kTopicDisallowed,
                  "apns-topic " + DiagnosticText::quoted(*topic) + " is not the topic of " +
                      std::string(type.name) + " pushes, " + DiagnosticText::quoted(expectedTopic) +
                      ": send \"apns-topic: " + expectedTopic + "\"");
  }
  push.topic = std::string(*topic);

  // The default depends on the type: with 10 for all, a background push that names no priority
  // would get the very value that is refused below.
  push.priority = push.pushType == PushType::background ? 5 : 10;
  if (const std::optional<std::string_view> priority = field(request, "apns-priority")) {
    // Compared as text, so "05" or "5 " is refused rather than read as 5.
    if (*priority == "10") {
      push.priority = 10;
    } else if (*priority == "5") {
      push.priority = 5;
    } else if (*priority == "1") {
      push.priority = 1;
    } else {
      return refuse(400, Reason::kBadPriority,
                    "apns-priority " + DiagnosticText::quoted(*priority) +
                        " is not 10, 5 or 1: send one of them");
    }
    // A background push must not ask for immediate delivery.
    if (push.pushType == PushType::background && push.priority == 10) {
      return refuse(400, Reason::kBadPriority,
                    "a background push may not ask for apns-priority 10: send 5 or 1");
    }
  }

  if (const std::optional<std::string_view> expiration = field(request, "apns-expiration")) {
    // An empty value is refused too, as parseDecimal gives nothing for it. A past time is accepted
    // here; only the form is judged.
    push.expiration = parseDecimal(*expiration);
    if (!push.expiration) {
      return refuse(400, Reason::kBadExpirationDate,
                    "apns-expiration " + DiagnosticText::quoted(*expiration) +
                        " is not whole seconds since the epoch: send such a time, or 0 for "
                        "now or never");
    }
  }

  if (const std::optional<std::string_view> collapseId = field(request, "apns-collapse-id")) {
    if (collapseId->size() > kMaximumCollapseIdSize) {
      return refuse(400, Reason::kBadCollapseId,
                    "apns-collapse-id is " + std::to_string(collapseId->size()) +
                        " bytes, more than " + std::to_string(kMaximumCollapseIdSize) +
                        ": send a shorter one");
    }
    // An empty id passes but is recorded as none, so such pushes do not all share one collapse id.
    if (!collapseId->empty()) push.collapseId = std::string(*collapseId);
  }

  if (request.body.empty()) {
    return refuse(400, Reason::kPayloadEmpty,
                  "the body is empty: send the payload, a JSON object, as the body");
  }
  // The size is settled before parsing, so an oversized body is never handed to the JSON parser.
  // The limit itself is allowed: 4096 bytes pass for an alert and 4097 do not, while voip goes to
  // 5120.
  const std::size_t limit =
      push.pushType == PushType::voip ? kMaximumVoIPPayloadSize : kMaximumPayloadSize;
  if (request.body.size() > limit) {
    return refuse(413, Reason::kPayloadTooLarge,
                  "the body is more than " + std::to_string(limit) + " bytes, the most " +
                      std::string(type.name) + " pushes carry: send at most " +
                      std::to_string(limit) + " bytes");
  }
  // The service names no reason of its own for a body that is not a JSON
  // object; such a body carries no payload, so it is answered as one without.
  std::optional<JSONValue> payload = JSONSerialization::JSONObjectWithData(request.body);
  if (!payload || !payload->is_object()) {
    return refuse(
        400, Reason::kPayloadEmpty,
        std::string(payload ? "the body is JSON but not an object" : "the body is not JSON") +
            ": send the payload, a JSON object, as the body");
  }
  push.payload = std::move(*payload);
  return push;
}

}  // namespace PushService
