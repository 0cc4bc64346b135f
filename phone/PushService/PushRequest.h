// The provider API's rules for one push request, as a pure function: given
// what a provider sent (method, path, header fields, body), the one device
// this endpoint stands for and the time, it decides whether the push is
// accepted and with what, or refused with the status and reason the push
// service answers. It keeps no state (the provider's token updates and its
// last verified token are kept by the caller, in a ProviderToken::UpdateLimit
// and a ProviderToken::VerifiedToken), does no I/O and logs nothing; safe on
// any thread for distinct UpdateLimits and VerifiedTokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "phone/PushService/ProviderToken.h"
#include "platform/Foundation/JSONSerialization.h"

namespace PushService {

// The largest payload of a VoIP push, and of every other push.
inline constexpr std::size_t kMaximumVoIPPayloadSize = 5120;
inline constexpr std::size_t kMaximumPayloadSize = 4096;
// The longest apns-collapse-id, in bytes.
inline constexpr std::size_t kMaximumCollapseIdSize = 64;

// The apns-push-type values the service documents.
enum class PushType {
  alert,
  background,
  location,
  voip,
  complication,
  fileProvider,
  mdm,
  liveActivity,
  pushToTalk,
};

// The header value that names `type` ("alert", "voip", ...).
std::string_view pushTypeName(PushType type);

// One request as it arrived. `headers` are the regular header fields in
// order of arrival, names in lower case as HTTP/2 carries them; pseudo-header
// fields other than :method and :path play no part.
struct PushRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The device that this endpoint is, and who may push to it.
struct DeviceIdentity {
  std::string deviceToken;  // Hexadecimal; compared without regard to case.
  std::string topic;        // The app's bundle ID.
  ProviderKey providerKey;  // Signs every provider token.
  std::string keyId;        // The token header's "kid".
  std::string teamId;       // The token claims' "iss".
};

// An accepted push, with every header resolved to its value or default.
struct AcceptedPush {
  std::string apnsId;  // As the request gave it, or the generated one.
  PushType pushType = PushType::alert;
  int priority = 10;
  // Seconds since the epoch after which the push is worthless; nothing when
  // the request gave no apns-expiration. Zero means "deliver once, now".
  std::optional<std::int64_t> expiration;
  std::optional<std::string> collapseId;
  // The apns-id of the push shown earlier with the same collapse id, which
  // this one replaces; set by whoever remembers what was shown.
  std::optional<std::string> replaces;
  std::string topic;
  JSONValue payload;  // Always an object.
};

// A refused request: the HTTP status and the documented reason.
struct Refusal {
  int status = 400;
  std::string_view reason;  // One of the documented reasons, of static storage.
  std::string apnsId;       // As the request gave it when well formed, or the generated one.
  // The request carried a valid provider token (it was refused for what it
  // asked, not for who sent it).
  bool authenticated = false;
  // For the developer, never for the reply: what did not match (what was
  // expected and what was given, values from the request quoted and
  // bounded, see DiagnosticText) and, after a colon, how to recover. It
  // never holds the provider token nor any part of it but its "kid", "iss"
  // and "iat".
  std::string detail;
};

using Verdict = std::variant<AcceptedPush, Refusal>;

// Decides `request` for `device` at `now`. `generatedApnsId` is the apns-id
// used when the request carries none or a malformed one (see makeApnsId).
// With `tokenUpdates`, a valid token issued less than
// ProviderToken::kMinimumUpdateInterval after the one in use, while that one
// is unexpired, is refused with 429 TooManyProviderTokenUpdates. With `lastVerified`, kept for this
// `device`, a token that verified before is not checked again but for the clock.
Verdict evaluate(const PushRequest& request, const DeviceIdentity& device,
                 std::chrono::system_clock::time_point now, std::string_view generatedApnsId,
                 ProviderToken::UpdateLimit* tokenUpdates = nullptr,
                 ProviderToken::VerifiedToken* lastVerified = nullptr);

// What the shown line says of how `push` was sent: "pushType" and
// "priority" always, "expiration", "collapseId" and "replaces" when set.
JSONValue describeDelivery(const AcceptedPush& push);

// The body of a refusal's reply: {"reason":"..."}.
std::string refusalBody(const Refusal& refusal);

// A fresh random (version 4) UUID in the canonical upper-case form.
std::string makeApnsId();

// True when `text` is a UUID in the 8-4-4-4-12 hexadecimal form.
bool isUUID(std::string_view text);

}  // namespace PushService
