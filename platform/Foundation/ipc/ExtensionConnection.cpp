#include "platform/Foundation/ipc/ExtensionConnection.h"

#include <algorithm>
#include <utility>

#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/ipc/TaskMetricsArchive.h"

namespace ExtensionConnection {
namespace {

// The nesting a content may have: the payload's own bound plus the message's
// and the archive's levels.
constexpr std::size_t kMaximumDepth = 64 + 4;

std::string dump(const nlohmann::ordered_json& message) {
  // Texts came through the JSON reader, so they are valid UTF-8; replace
  // rather than throw should one ever not be.
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The message as an object with an unsigned "id", or nothing.
std::optional<JSONValue> readMessage(std::string_view message, std::uint64_t& id) {
  if (message.size() > kMaximumMessageBytes) return std::nullopt;
  std::optional<JSONValue> parsed = JSONSerialization::JSONObjectWithData(message, kMaximumDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("id");
  if (found == parsed->end() || !found->is_number_unsigned()) return std::nullopt;
  id = found->get<std::uint64_t>();
  return parsed;
}

const JSONValue* member(const JSONValue& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::string encode(const Push& push) {
  nlohmann::ordered_json message;
  message["kind"] = "push";
  message["id"] = push.id;
  message["identifier"] = push.request->identifier();
  message["content"] = UNNotificationContentArchive(*push.request->content());
  return dump(message);
}

std::string encode(const Expire& expire) {
  nlohmann::ordered_json message;
  message["kind"] = "expire";
  message["id"] = expire.id;
  return dump(message);
}

std::string encode(const Delivery& delivery) {
  nlohmann::ordered_json message;
  message["kind"] = "deliver";
  message["id"] = delivery.id;
  message["content"] = UNNotificationContentArchive(*delivery.content);
  if (!delivery.tasks.empty()) {
    // The record takes what room the content leaves, less its own key.
    constexpr std::size_t kKeyBytes = sizeof(R"(,"tasks":)");
    const std::size_t used = dump(message).size() + kKeyBytes;
    message["tasks"] =
        TaskMetricsArchive(delivery.tasks, kMaximumMessageBytes - std::min(used, kMaximumMessageBytes));
  }
  return dump(message);
}

std::optional<std::variant<Push, Expire>> decodePhoneMessage(std::string_view message) {
  std::uint64_t id = 0;
  std::optional<JSONValue> parsed = readMessage(message, id);
  if (!parsed) return std::nullopt;
  const JSONValue* kind = member(*parsed, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  if (*kind == "expire") return Expire{id};
  if (*kind != "push") return std::nullopt;
  const JSONValue* identifier = member(*parsed, "identifier");
  const JSONValue* content = member(*parsed, "content");
  if (identifier == nullptr || !identifier->is_string() || content == nullptr) return std::nullopt;
  std::shared_ptr<UNMutableNotificationContent> decoded = UNNotificationContentUnarchive(*content);
  if (!decoded) return std::nullopt;
  return Push{id, std::make_shared<const UNNotificationRequest>(identifier->get<std::string>(),
                                                                std::move(decoded))};
}

std::optional<Delivery> decodeDelivery(std::string_view message) {
  std::uint64_t id = 0;
  std::optional<JSONValue> parsed = readMessage(message, id);
  if (!parsed) return std::nullopt;
  const JSONValue* kind = member(*parsed, "kind");
  const JSONValue* content = member(*parsed, "content");
  if (kind == nullptr || *kind != "deliver" || content == nullptr) return std::nullopt;
  std::shared_ptr<UNMutableNotificationContent> decoded = UNNotificationContentUnarchive(*content);
  if (!decoded) return std::nullopt;
  std::vector<URLSessionTaskMetrics> tasks;
  if (const JSONValue* archive = member(*parsed, "tasks")) {
    std::optional<std::vector<URLSessionTaskMetrics>> unarchived = TaskMetricsUnarchive(*archive);
    if (!unarchived) return std::nullopt;
    tasks = std::move(*unarchived);
  }
  return Delivery{id, std::move(decoded), std::move(tasks)};
}

}  // namespace ExtensionConnection
