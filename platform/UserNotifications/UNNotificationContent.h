// The platform's notification content. Content is immutable once shared; a
// mutable copy carries everything its original carries and differs from it
// only where a setter was called. Both are plain values, safe to read from
// any thread once shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/JSONSerialization.h"

class UNNotificationContent {
 public:
  UNNotificationContent() = default;
  virtual ~UNNotificationContent() = default;

  const std::string& title() const { return title_; }
  const std::string& subtitle() const { return subtitle_; }
  const std::string& body() const { return body_; }
  // The fields below are empty where the push did not carry them.
  const std::optional<std::int64_t>& badge() const { return badge_; }
  // A sound name, or the dictionary form ({"critical", "name", "volume"}).
  const std::optional<JSONValue>& sound() const { return sound_; }
  const std::optional<std::string>& threadIdentifier() const { return threadIdentifier_; }
  const std::optional<std::string>& categoryIdentifier() const { return categoryIdentifier_; }
  const std::optional<std::string>& targetContentIdentifier() const {
    return targetContentIdentifier_;
  }
  // "passive", "active", "time-sensitive" or "critical".
  const std::optional<std::string>& interruptionLevel() const { return interruptionLevel_; }
  const std::optional<double>& relevanceScore() const { return relevanceScore_; }
  const std::optional<std::string>& filterCriteria() const { return filterCriteria_; }
  const std::optional<std::string>& launchImageName() const { return launchImageName_; }
  // The whole payload of the push, as the push service delivered it.
  const JSONValue& userInfo() const { return userInfo_; }

  // A UNMutableNotificationContent equal to this content.
  virtual std::shared_ptr<UNNotificationContent> mutableCopy() const;

 protected:
  UNNotificationContent(const UNNotificationContent&) = default;
  UNNotificationContent& operator=(const UNNotificationContent&) = default;

  std::string title_;
  std::string subtitle_;
  std::string body_;
  std::optional<std::int64_t> badge_;
  std::optional<JSONValue> sound_;
  std::optional<std::string> threadIdentifier_;
  std::optional<std::string> categoryIdentifier_;
  std::optional<std::string> targetContentIdentifier_;
  std::optional<std::string> interruptionLevel_;
  std::optional<double> relevanceScore_;
  std::optional<std::string> filterCriteria_;
  std::optional<std::string> launchImageName_;
  JSONValue userInfo_ = JSONValue::object();
};

class UNMutableNotificationContent final : public UNNotificationContent {
 public:
  UNMutableNotificationContent() = default;
  explicit UNMutableNotificationContent(const UNNotificationContent& content)
      : UNNotificationContent(content) {}

  void setTitle(std::string title) { title_ = std::move(title); }
  void setSubtitle(std::string subtitle) { subtitle_ = std::move(subtitle); }
  void setBody(std::string body) { body_ = std::move(body); }
  void setBadge(std::optional<std::int64_t> badge) { badge_ = badge; }
  void setSound(std::optional<JSONValue> sound) { sound_ = std::move(sound); }
  void setThreadIdentifier(std::optional<std::string> value) {
    threadIdentifier_ = std::move(value);
  }
  void setCategoryIdentifier(std::optional<std::string> value) {
    categoryIdentifier_ = std::move(value);
  }
  void setTargetContentIdentifier(std::optional<std::string> value) {
    targetContentIdentifier_ = std::move(value);
  }
  void setInterruptionLevel(std::optional<std::string> value) {
    interruptionLevel_ = std::move(value);
  }
  void setRelevanceScore(std::optional<double> value) { relevanceScore_ = value; }
  void setFilterCriteria(std::optional<std::string> value) { filterCriteria_ = std::move(value); }
  void setLaunchImageName(std::optional<std::string> value) { launchImageName_ = std::move(value); }
  void setUserInfo(JSONValue userInfo) { userInfo_ = std::move(userInfo); }
};

// Content as the platform passes it between processes: every field as one
// JSON object ("title", "subtitle", "body", the optional fields where set,
// and "userInfo"). Decoding is strict, since the other side may be broken or
// hostile: nothing unless every field has its type. Decoding takes the
// archive's texts and user info over rather than copying them: a caller done
// with the archive moves it in.
nlohmann::ordered_json UNNotificationContentArchive(const UNNotificationContent& content);
std::shared_ptr<UNMutableNotificationContent> UNNotificationContentUnarchive(JSONValue archive);
