#include "platform/UserNotifications/UNNotificationContent.h"

#include <cstdint>
#include <utility>

std::shared_ptr<UNNotificationContent> UNNotificationContent::mutableCopy() const {
  return std::make_shared<UNMutableNotificationContent>(*this);
}

nlohmann::ordered_json UNNotificationContentArchive(const UNNotificationContent& content) {
  nlohmann::ordered_json archive;
  archive["title"] = content.title();
  archive["subtitle"] = content.subtitle();
  archive["body"] = content.body();
  const auto optionalField = [&archive](const char* name, const auto& value) {
    if (value) archive[name] = *value;
  };
  optionalField("badge", content.badge());
  optionalField("sound", content.sound());
  optionalField("threadIdentifier", content.threadIdentifier());
  optionalField("categoryIdentifier", content.categoryIdentifier());
  optionalField("targetContentIdentifier", content.targetContentIdentifier());
  optionalField("interruptionLevel", content.interruptionLevel());
  optionalField("relevanceScore", content.relevanceScore());
  optionalField("filterCriteria", content.filterCriteria());
  optionalField("launchImageName", content.launchImageName());
  archive["userInfo"] = content.userInfo();
  return archive;
}

namespace {

// Reads the text under `key` into `text`. False only when the key is there
// but not a text; a missing key leaves `text` empty and is fine for an
// optional field.
bool readText(JSONValue& archive, const char* key, std::optional<std::string>& text) {
  const auto found = archive.find(key);
  if (found == archive.end()) return true;
  if (!found->is_string()) return false;
  text = std::move(found->get_ref<std::string&>());
  return true;
}

}  // namespace

std::shared_ptr<UNMutableNotificationContent> UNNotificationContentUnarchive(JSONValue archive) {
  if (!archive.is_object()) return nullptr;
  auto content = std::make_shared<UNMutableNotificationContent>();
  std::optional<std::string> title, subtitle, body;
  if (!readText(archive, "title", title) || !title) return nullptr;
  if (!readText(archive, "subtitle", subtitle) || !subtitle) return nullptr;
  if (!readText(archive, "body", body) || !body) return nullptr;
  content->setTitle(std::move(*title));
  content->setSubtitle(std::move(*subtitle));
  content->setBody(std::move(*body));

  if (const auto badge = archive.find("badge"); badge != archive.end()) {
    if (!badge->is_number_integer()) return nullptr;
    if (badge->is_number_unsigned() &&
        badge->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return nullptr;
    }
    content->setBadge(badge->get<std::int64_t>());
  }
  if (const auto sound = archive.find("sound"); sound != archive.end()) {
    if (!sound->is_string() && !sound->is_object()) return nullptr;
    content->setSound(std::move(*sound));
  }
  if (const auto score = archive.find("relevanceScore"); score != archive.end()) {
    if (!score->is_number()) return nullptr;
    content->setRelevanceScore(score->get<double>());
  }
  using Setter = void (UNMutableNotificationContent::*)(std::optional<std::string>);
  const std::pair<const char*, Setter> texts[] = {
      {"threadIdentifier", &UNMutableNotificationContent::setThreadIdentifier},
      {"categoryIdentifier", &UNMutableNotificationContent::setCategoryIdentifier},
      {"targetContentIdentifier", &UNMutableNotificationContent::setTargetContentIdentifier},
      {"interruptionLevel", &UNMutableNotificationContent::setInterruptionLevel},
      {"filterCriteria", &UNMutableNotificationContent::setFilterCriteria},
      {"launchImageName", &UNMutableNotificationContent::setLaunchImageName},
  };
  for (const auto& [key, set] : texts) {
    std::optional<std::string> text;
    if (!readText(archive, key, text)) return nullptr;
    ((*content).*set)(std::move(text));
  }
  const auto userInfo = archive.find("userInfo");
  if (userInfo == archive.end() || !userInfo->is_object()) return nullptr;
  content->setUserInfo(std::move(*userInfo));
  return content;
}
