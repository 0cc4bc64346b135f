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
#include "platform/Foundation/ipc/TaskMetricsArchive.h"
#include "platform/UserNotifications/UNNotificationRequest.h"

namespace ExtensionConnection {

// The largest message either side sends or reads. A content made from a
// push of at most 64 KiB fits, with room to spare: written again, each text
// of the push is carried at most twice (as a field and inside the user info)
// and never longer than it came, a number at most 3.6 times as long as it
// came ("1e14," becomes "100000000000000.0,"), and a sound that is the
// push's own is carried only inside the user info. A message that would be
// longer is never built.
inline constexpr std::size_t kMaximumMessageBytes = 256 * 1024;

// In a process the phone starts, the connection is this descriptor, and this
// variable of the environment names it together with the phone's process id
// ("3:1234"). The runtime removes the variable before any extension code runs.
inline constexpr int kDescriptor = 3;
inline constexpr char kEnvironmentVariable[] = "RAVELWICK_EXTENSION_CONNECTION";
// Set (to "1") in a process the phone starts ahead of any push, which then
// prepares for its first push before it reads one. Removed with the other.
inline constexpr char kStartedAheadVariable[] = "RAVELWICK_EXTENSION_STARTED_AHEAD";
// The certificates the phone was told to trust beside the system's, when it
// was told of any: a sealed memory file at this descriptor, which the
// runtime reads once and closes.
inline constexpr int kTrustDescriptor = 4;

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

// The message, or nothing when it would be longer than kMaximumMessageBytes.
std::optional<std::string> encode(const Push& push);
std::optional<std::string> encode(const Expire& expire);
std::optional<std::string> encode(const Delivery& delivery);

// What the extension reads; nothing when the message is not one of the two.
std::optional<std::variant<Push, Expire>> decodePhoneMessage(std::string_view message);
// What the phone reads; nothing when the message is not a well-formed
// delivery. The whole message is checked whatever `kept` is; `kept` says how
// much of the task records the delivery carries (see TaskMetricsKept).
std::optional<Delivery> decodeDelivery(std::string_view message,
                                       TaskMetricsKept kept = TaskMetricsKept::whole);

}  // namespace ExtensionConnection
