// A message from a broken or hostile extension, as the phone reads it. Never
// a crash; a message is accepted or refused alike however much of its
// record is kept; one that decodes carries content that encodes again and
// reads back the same, so what the phone shows is what was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Foundation/ipc/ExtensionConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  (void)ExtensionConnection::decodePhoneMessage(message);
  std::optional<ExtensionConnection::Delivery> delivery =
      ExtensionConnection::decodeDelivery(message);
  // Keeping less of the record never makes the phone accept more, or less.
  const std::optional<ExtensionConnection::Delivery> forOutcome =
      ExtensionConnection::decodeDelivery(message, TaskMetricsKept::lastTaskAnswers);
  if (forOutcome.has_value() != delivery.has_value()) std::abort();
  if (!delivery) return 0;
  // Written again it may be longer than any message (numbers grow); such a
  // content is never sent.
  const std::optional<std::string> encoded = ExtensionConnection::encode(*delivery);
  if (!encoded) return 0;
  std::optional<ExtensionConnection::Delivery> again =
      ExtensionConnection::decodeDelivery(*encoded);
  if (!again || again->id != delivery->id ||
      UNNotificationContentArchive(*again->content) !=
          UNNotificationContentArchive(*delivery->content)) {
    std::abort();
  }
  return 0;
}
