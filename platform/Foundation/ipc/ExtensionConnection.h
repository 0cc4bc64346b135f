// The connection between the phone and one extension process it started: a
// SOCK_SEQPACKET socket pair carrying one JSON object per packet. The phone
// sends pushes and expiry warnings; the extension sends deliveries. Encoding
// and decoding are pure functions, safe on any thread. Decoding is strict and
// bounded, since either side may be broken or hostile: a message that does
// not read as exactly one known kind decodes to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Foundation/URLSessionTaskMetrics.h"
#include "platform/UserNotifications/UNNotificationRequest.h"

namespace ExtensionConnection {

// A push payload is at most 64 KiB, and its content holds its texts twice
// (as fields and inside the user info); every message fits in this.
inline constexpr std::size_t kMaximumMessageBytes = 192 * 1024;

// In a process the phone starts, the connection is this descriptor, and this
// variable of the environment names it together with the phone's process id
// ("3:1234"). The runtime removes the variable before any extension code runs.
inline constexpr int kDescriptor = 3;
inline constexpr char kEnvironmentVariable[] = "RAVELWICK_EXTENSION_CONNECTION";

// Phone to extension: a push to hand to a new service, under the phone's id.
struct Push {
  std::uint64_t id = 0;
  std::shared_ptr<const UNNotificationRequest> request;
};
// Phone to extension: the push's time is running out.
struct Expire {
  std::uint64_t id = 0;
};
// Extension to phone: the content the service delivered for a push, and
// what the HTTP session recorded of the tasks made while serving it, as far
// as they fit in the message beside the content (see TaskMetricsArchive).
struct Delivery {
  std::uint64_t id = 0;
  std::shared_ptr<const UNNotificationContent> content;
  std::vector<URLSessionTaskMetrics> tasks = {};
};

std::string encode(const Push& push);
std::string encode(const Expire& expire);
std::string encode(const Delivery& delivery);

// What the extension reads; nothing when the message is not one of the two.
std::optional<std::variant<Push, Expire>> decodePhoneMessage(std::string_view message);
// What the phone reads; nothing when the message is not a well-formed delivery.
std::optional<Delivery> decodeDelivery(std::string_view message);

}  // namespace ExtensionConnection
