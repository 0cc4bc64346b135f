#include "phone/host/PushPayload.h"

#include <limits>

namespace PushPayload {
namespace {

const JSONValue* member(const JSONValue& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> textMember(const JSONValue& object, const char* key) {
  const JSONValue* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool hasAlertText(const JSONValue& alert) {
  if (alert.is_string()) return !alert.get_ref<const std::string&>().empty();
  for (const char* key : {"title", "subtitle", "body"}) {
    std::optional<std::string> text = textMember(alert, key);
    if (text && !text->empty()) return true;
  }
  return false;
}

}  // namespace

std::optional<JSONValue> parse(std::string_view line, std::string& reason) {
  if (line.size() > kMaximumBytes) {
    reason = "longer than " + std::to_string(kMaximumBytes) + " bytes";
    return std::nullopt;
  }
  std::optional<JSONValue> payload = JSONSerialization::JSONObjectWithData(line, kMaximumDepth);
  if (payload && payload->is_object()) return payload;
  // Refused: find out why, for the person reading the error. The checker
  // keeps no document, so asking costs no memory whatever the nesting.
  // The reader skips a UTF-8 byte order mark; so does this.
  const std::size_t start = line.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  const std::size_t firstToken = line.find_first_not_of(" \t\r\n", start);
  if (line.find('\0') != std::string_view::npos) {
    reason = "contains a NUL byte";
  } else if (!JSONValue::accept(line)) {
    reason = "not valid JSON";
  } else if (line[firstToken] == '{') {
    reason = "nested deeper than " + std::to_string(kMaximumDepth) + " levels";
  } else {
    reason = "not a JSON object";
  }
  return std::nullopt;
}

std::optional<JSONValue> parseDeliverable(std::string_view line, std::string& reason) {
  // The line's own faults first: they say the most about what to fix.
  std::optional<JSONValue> payload = parse(line, reason);
  if (payload && line.size() > kMaximumDeliveredBytes) {
    reason = "a payload of " + std::to_string(line.size()) +
             " bytes, over the push service's limit of " + std::to_string(kMaximumDeliveredBytes) +
             " bytes (it refuses it: PayloadTooLarge)";
    return std::nullopt;
  }
  return payload;
}

std::shared_ptr<const UNNotificationRequest> makeRequest(const JSONValue& payload,
                                                         std::string identifier) {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setUserInfo(payload);
  if (const JSONValue* aps = member(payload, "aps"); aps != nullptr && aps->is_object()) {
    if (const JSONValue* alert = member(*aps, "alert"); alert != nullptr) {
      if (alert->is_string()) {
        content->setBody(alert->get<std::string>());
      } else {
        content->setTitle(textMember(*alert, "title").value_or(""));
        content->setSubtitle(textMember(*alert, "subtitle").value_or(""));
        content->setBody(textMember(*alert, "body").value_or(""));
        content->setLaunchImageName(textMember(*alert, "launch-image"));
      }
    }
    // A count beyond the signed 64-bit range is no badge, not a wrapped one.
    if (const JSONValue* badge = member(*aps, "badge");
        badge != nullptr && badge->is_number_integer() &&
        !(badge->is_number_unsigned() &&
          badge->get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      content->setBadge(badge->get<std::int64_t>());
    }
    if (const JSONValue* sound = member(*aps, "sound");
        sound != nullptr && (sound->is_string() || sound->is_object())) {
      content->setSound(*sound);
    }
    content->setThreadIdentifier(textMember(*aps, "thread-id"));
    content->setCategoryIdentifier(textMember(*aps, "category"));
    content->setTargetContentIdentifier(textMember(*aps, "target-content-id"));
    content->setInterruptionLevel(textMember(*aps, "interruption-level"));
    content->setFilterCriteria(textMember(*aps, "filter-criteria"));
    if (const JSONValue* score = member(*aps, "relevance-score");
        score != nullptr && score->is_number()) {
      content->setRelevanceScore(score->get<double>());
    }
  }
  return std::make_shared<const UNNotificationRequest>(std::move(identifier), std::move(content));
}

bool reachesServiceExtension(const JSONValue& payload) {
  const JSONValue* aps = member(payload, "aps");
  if (aps == nullptr) return false;
  const JSONValue* mutableContent = member(*aps, "mutable-content");
  if (mutableContent == nullptr || !mutableContent->is_number_integer() ||
      mutableContent->get<std::int64_t>() != 1) {
    return false;
  }
  const JSONValue* alert = member(*aps, "alert");
  return alert != nullptr && hasAlertText(*alert);
}

std::string requestIdentifier(const Origin& origin) {
  return origin.apnsId.empty() ? "line-" + std::to_string(origin.line) : origin.apnsId;
}

std::string originName(const Origin& origin) {
  return origin.apnsId.empty() ? "line " + std::to_string(origin.line) : "push " + origin.apnsId;
}

namespace {

std::string describe(const Origin& origin, std::string_view via,
                     const UNNotificationContent& content, const PushOutcome::Outcome* outcome,
                     std::chrono::milliseconds elapsed) {
  // The line is built in three pieces, each in its place: the members that
  // lead it, up to "via"; what became of the push, written as text (that
  // costs every shown push a fraction of what building members does); then
  // the content's members. Texts came through the JSON reader and are valid
  // UTF-8; replace rather than throw should a platform text ever not be.
  const auto asJSONText = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  nlohmann::ordered_json head;
  if (origin.apnsId.empty()) {
    head["line"] = origin.line;
  } else {
    head["apnsId"] = origin.apnsId;
  }
  if (origin.delivery.is_object()) {
    for (const auto& [key, value] : origin.delivery.items()) head[key] = value;
  }
  head["via"] = via;
  std::string text = asJSONText(head);
  text.pop_back();  // The closing brace: the line goes on.
  if (outcome != nullptr) {
    text +=
        outcome->rewritten() ? ",\"rewritten\":true" : ",\"rewritten\":false,\"why\":{\"code\":\"";
    if (!outcome->rewritten()) {
      text += PushOutcome::name(outcome->code);
      text += "\",\"detail\":";
      text += asJSONText(outcome->detail);
      text += '}';
    }
    // Each warning's code is one of the phone's own words, without escapes.
    for (std::size_t index = 0; index < outcome->warnings.size(); ++index) {
      const PushOutcome::Warning& warning = outcome->warnings[index];
      text += index == 0 ? ",\"warnings\":[" : ",";
      text += "{\"code\":\"";
      text += PushOutcome::name(warning.code);
      text += "\",\"detail\":";
      text += asJSONText(warning.detail);
      text += '}';
      if (index + 1 == outcome->warnings.size()) text += ']';
    }
    text += ",\"elapsedMs\":" + std::to_string(elapsed.count());
  }
  const std::string members = asJSONText(UNNotificationContentArchive(content));
  // "{}" adds nothing; otherwise its members follow, after a comma.
  if (members.size() > 2) {
    text += ',';
    text.append(members, 1);
  } else {
    text += '}';
  }
  return text;
}

}  // namespace

std::string describeShown(const Origin& origin, std::string_view via,
                          const UNNotificationContent& content) {
  return describe(origin, via, content, nullptr, {});
}

std::string describeShown(const Origin& origin, std::string_view via,
                          const UNNotificationContent& content, const PushOutcome::Outcome& outcome,
                          std::chrono::milliseconds elapsed) {
  return describe(origin, via, content, &outcome, elapsed);
}

}  // namespace PushPayload
