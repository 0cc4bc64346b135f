#include "phone/PushService/PushRequest.h"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdlib>

namespace PushService {
namespace {

// The reasons and statuses of the provider API's replies.
namespace Reason {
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

constexpr std::string_view kDevicePathPrefix = "/3/device/";

struct PushTypeInfo {
  PushType type;
  std::string_view name;
  // What the app's bundle ID is followed by in the apns-topic of this type.
  std::string_view topicSuffix;
};

constexpr std::array<PushTypeInfo, 9> kPushTypes = {{
    {PushType::kAlert, "alert", ""},
    {PushType::kBackground, "background", ""},
    {PushType::kLocation, "location", ".location-query"},
    {PushType::kVoIP, "voip", ".voip"},
    {PushType::kComplication, "complication", ".complication"},
    {PushType::kFileProvider, "fileprovider", ".pushkit.fileprovider"},
    {PushType::kMDM, "mdm", ""},
    {PushType::kLiveActivity, "liveactivity", ".push-type.liveactivity"},
    {PushType::kPushToTalk, "pushtotalk", ".voip-ptt"},
}};

// The header fields the service reads; each may appear once.
constexpr std::array<std::string_view, 7> kSingleFields = {
    "authorization", "apns-id",         "apns-push-type",   "apns-topic",
    "apns-priority", "apns-expiration", "apns-collapse-id",
};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of the field `name`, or nothing when it is absent.
std::optional<std::string_view> field(const PushRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

bool hasDuplicateFields(const PushRequest& request) {
  for (const std::string_view name : kSingleFields) {
    int count = 0;
    for (const auto& header : request.headers) {
      if (header.first == name && ++count > 1) return true;
    }
  }
  return false;
}

// The token of "bearer <token>", or nothing when no token is given.
std::optional<std::string_view> bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() ||
      !equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size() + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

const PushTypeInfo* findPushType(std::string_view name) {
  for (const PushTypeInfo& info : kPushTypes) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

const PushTypeInfo& infoOf(PushType type) {
  for (const PushTypeInfo& info : kPushTypes) {
    if (info.type == type) return info;
  }
  std::abort();
}

// True when `topic` is one of the device's app's topics: its bundle ID,
// alone or with the suffix of some push type.
bool isTopicOfApp(std::string_view topic, std::string_view bundleId) {
  if (topic.substr(0, bundleId.size()) != bundleId) return false;
  const std::string_view suffix = topic.substr(bundleId.size());
  for (const PushTypeInfo& info : kPushTypes) {
    if (info.topicSuffix == suffix) return true;
  }
  return false;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view pushTypeName(PushType type) { return infoOf(type).name; }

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
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // Version 4.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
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
  const bool requestedIdIsValid = requestedId && isUUID(*requestedId);
  const std::string apnsId(requestedIdIsValid ? *requestedId : generatedApnsId);
  bool authenticated = false;
  const auto refuse = [&apnsId, &authenticated](int status, std::string_view reason) -> Verdict {
    return Refusal{status, reason, apnsId, authenticated};
  };

  if (request.method != "POST") return refuse(405, Reason::kMethodNotAllowed);
  // "/3/device" itself is the right path with the token left out.
  const std::string_view path = request.path;
  const bool isDevicePath = path == kDevicePathPrefix.substr(0, kDevicePathPrefix.size() - 1) ||
                            path.substr(0, kDevicePathPrefix.size()) == kDevicePathPrefix;
  if (!isDevicePath) return refuse(404, Reason::kBadPath);
  if (hasDuplicateFields(request)) return refuse(400, Reason::kDuplicateHeaders);

  // The provider is known before anything it asks for is looked at.
  const std::optional<std::string_view> authorization = field(request, "authorization");
  const std::optional<std::string_view> token =
      authorization ? bearerToken(*authorization) : std::nullopt;
  if (!token) return refuse(403, Reason::kMissingProviderToken);
  std::int64_t issuedAt = 0;
  switch (ProviderToken::verify(*token, device.providerKey, device.keyId, device.teamId, now,
                                &issuedAt, lastVerified)) {
    case ProviderToken::Validity::valid:
      break;
    case ProviderToken::Validity::invalid:
      return refuse(403, Reason::kInvalidProviderToken);
    case ProviderToken::Validity::expired:
      return refuse(403, Reason::kExpiredProviderToken);
  }
  if (tokenUpdates && !tokenUpdates->admit(issuedAt, now)) {
    return refuse(429, Reason::kTooManyProviderTokenUpdates);
  }
  authenticated = true;

  const std::string_view deviceToken =
      path.size() > kDevicePathPrefix.size() ? path.substr(kDevicePathPrefix.size()) : "";
  if (deviceToken.empty()) return refuse(400, Reason::kMissingDeviceToken);
  for (const char c : deviceToken) {
    if (!isHexDigit(c)) return refuse(400, Reason::kBadDeviceToken);
  }
  if (!equalsIgnoringCase(deviceToken, device.deviceToken)) {
    return refuse(400, Reason::kBadDeviceToken);
  }

  if (requestedId && !requestedIdIsValid) return refuse(400, Reason::kBadMessageId);

  AcceptedPush push;
  push.apnsId = apnsId;
  if (const std::optional<std::string_view> name = field(request, "apns-push-type")) {
    const PushTypeInfo* info = findPushType(*name);
    if (!info) return refuse(400, Reason::kInvalidPushType);
    push.pushType = info->type;
  }
  const PushTypeInfo& type = infoOf(push.pushType);

  const std::optional<std::string_view> topic = field(request, "apns-topic");
  if (!topic || topic->empty()) return refuse(400, Reason::kMissingTopic);
  if (!isTopicOfApp(*topic, device.topic)) return refuse(400, Reason::kDeviceTokenNotForTopic);
  // The device takes no management commands, and each push type has its topic.
  if (push.pushType == PushType::kMDM || topic->substr(device.topic.size()) != type.topicSuffix) {
    return refuse(400, Reason::kTopicDisallowed);
  }
  push.topic = std::string(*topic);

  push.priority = push.pushType == PushType::kBackground ? 5 : 10;
  if (const std::optional<std::string_view> priority = field(request, "apns-priority")) {
    if (*priority == "10") {
      push.priority = 10;
    } else if (*priority == "5") {
      push.priority = 5;
    } else if (*priority == "1") {
      push.priority = 1;
    } else {
      return refuse(400, Reason::kBadPriority);
    }
    // A background push must not ask for immediate delivery.
    if (push.pushType == PushType::kBackground && push.priority == 10) {
      return refuse(400, Reason::kBadPriority);
    }
  }

  if (const std::optional<std::string_view> expiration = field(request, "apns-expiration")) {
    push.expiration = parseDecimal(*expiration);
    if (!push.expiration) return refuse(400, Reason::kBadExpirationDate);
  }

  if (const std::optional<std::string_view> collapseId = field(request, "apns-collapse-id")) {
    if (collapseId->size() > kMaximumCollapseIdSize) return refuse(400, Reason::kBadCollapseId);
    if (!collapseId->empty()) push.collapseId = std::string(*collapseId);
  }

  if (request.body.empty()) return refuse(400, Reason::kPayloadEmpty);
  const std::size_t limit =
      push.pushType == PushType::kVoIP ? kMaximumVoIPPayloadSize : kMaximumPayloadSize;
  if (request.body.size() > limit) return refuse(413, Reason::kPayloadTooLarge);
  // The service names no reason of its own for a body that is not a JSON
  // object; such a body carries no payload, so it is answered as one without.
  std::optional<JSONValue> payload = JSONSerialization::JSONObjectWithData(request.body);
  if (!payload || !payload->is_object()) return refuse(400, Reason::kPayloadEmpty);
  push.payload = std::move(*payload);
  return push;
}

}  // namespace PushService
