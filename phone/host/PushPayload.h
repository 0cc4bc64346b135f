// How the phone turns a push, as the push service delivers it, into a
// notification request, and how the host reports a push it has shown. Pure
// functions, safe on any thread; bad input is refused with a reason and never
// throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "phone/PushService/PushRequest.h"
#include "phone/host/PushOutcome.h"
#include "platform/Foundation/JSONSerialization.h"
#include "platform/UserNotifications/UNNotificationRequest.h"

namespace PushPayload {

// A push service payload is a few kilobytes; anything this long is refused
// without being parsed.
inline constexpr std::size_t kMaximumBytes = 64 * 1024;
// Nesting deeper than this is refused; real payloads nest a few levels.
inline constexpr std::size_t kMaximumDepth = 64;

// The push service refuses a payload longer than this (an alert's limit), so
// it never delivers one; the phone holds its standard input to the same.
inline constexpr std::size_t kMaximumDeliveredBytes = PushService::kMaximumPayloadSize;

// The payload on one input line: a JSON object. Nothing, with `reason` set,
// when the line is too long, not JSON, nested too deeply, or not an object.
std::optional<JSONValue> parse(std::string_view line, std::string& reason);
// The same, and held to what the push service delivers: an object longer
// than kMaximumDeliveredBytes is refused too, with `reason` naming the limit.
std::optional<JSONValue> parseDeliverable(std::string_view line, std::string& reason);

// The request the phone builds for `payload`: alert texts, badge, sound,
// identifiers and the whole payload as user info.
std::shared_ptr<const UNNotificationRequest> makeRequest(const JSONValue& payload,
                                                         std::string identifier);

// True when the phone hands this push to a service extension: "aps" has
// "mutable-content" 1 and an alert with a title, subtitle or body.
bool reachesServiceExtension(const JSONValue& payload);

// Where a push came from: a line of input, or the push service (its apns-id).
struct Origin {
  std::size_t line = 0;
  std::string apnsId;  // Empty for a line of input.
  // What the push service was told about the push ("pushType", "priority",
  // "expiration", "collapseId", "replaces"): an object whose members the
  // shown line carries after "apnsId", or null.
  JSONValue delivery = nullptr;
};

// The request identifier the phone gives a push from `origin`.
std::string requestIdentifier(const Origin& origin);
// How the phone's own lines name a push from `origin`: "line 3", or
// "push <apns-id>".
std::string originName(const Origin& origin);

// One output line (without the newline) for a shown push: "line" (or
// "apnsId" and the delivery's fields), "via", "title", "subtitle", "body", "userInfo" and every
// further field it carries.
std::string describeShown(const Origin& origin, std::string_view via,
                          const UNNotificationContent& content);
// The same with what became of the push after "via": "rewritten"; when
// false, "why" ({"code", "detail"}); when the outcome has warnings,
// "warnings" ([{"code", "detail"}, ...]); then "elapsedMs", from when the
// phone read the push to its showing.
std::string describeShown(const Origin& origin, std::string_view via,
                          const UNNotificationContent& content, const PushOutcome::Outcome& outcome,
                          std::chrono::milliseconds elapsed);
inline std::string describeShown(std::size_t lineNumber, std::string_view via,
                                 const UNNotificationContent& content) {
  return describeShown(Origin{lineNumber, {}}, via, content);
}

}  // namespace PushPayload
