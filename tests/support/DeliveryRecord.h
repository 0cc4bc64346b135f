// Whether deliveries carry the extension's record of its exchanges across
// the connection to the phone: a pure check by encoding and decoding one, for
// tests whose assertions need the record to have reached the phone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/ipc/ExtensionConnection.h"

inline bool deliveriesCarryTheRecord() {
  ExtensionConnection::Delivery delivery;
  delivery.id = 1;
  delivery.content = std::make_shared<UNMutableNotificationContent>();
  delivery.tasks.emplace_back().transactions.emplace_back().method = "POST";
  const std::optional<std::string> message = ExtensionConnection::encode(delivery);
  if (!message) return false;
  std::optional<ExtensionConnection::Delivery> decoded =
      ExtensionConnection::decodeDelivery(*message);
  return decoded && decoded->tasks.size() == 1;
}
