#include "platform/UserNotifications/UNNotificationServiceExtension.h"

#include <gtest/gtest.h>

namespace {

TEST(UNNotificationContent, MutableCopyCarriesEverythingAndDiffersOnlyWhereSet) {
  UNMutableNotificationContent original;
  original.setTitle("title");
  original.setSubtitle("subtitle");
  original.setBody("body");
  original.setBadge(3);
  original.setSound(JSONValue{{"critical", 1}, {"name", "alarm.caf"}, {"volume", 0.5}});
  original.setThreadIdentifier("thread");
  original.setCategoryIdentifier("category");
  original.setTargetContentIdentifier("target");
  original.setInterruptionLevel("time-sensitive");
  original.setRelevanceScore(0.75);
  original.setFilterCriteria("work");
  original.setLaunchImageName("launch.png");
  original.setUserInfo(JSONValue{{"rvk", "wake"}, {"nested", {{"a", 1}}}});

  std::shared_ptr<UNNotificationContent> copy = original.mutableCopy();
  auto mutableCopy = std::dynamic_pointer_cast<UNMutableNotificationContent>(copy);
  ASSERT_TRUE(mutableCopy);
  mutableCopy->setBody("new body");

  EXPECT_EQ(mutableCopy->body(), "new body");
  EXPECT_EQ(original.body(), "body");
  EXPECT_EQ(mutableCopy->title(), original.title());
  EXPECT_EQ(mutableCopy->subtitle(), original.subtitle());
  EXPECT_EQ(mutableCopy->badge(), original.badge());
  EXPECT_EQ(mutableCopy->sound(), original.sound());
  EXPECT_EQ(mutableCopy->threadIdentifier(), original.threadIdentifier());
  EXPECT_EQ(mutableCopy->categoryIdentifier(), original.categoryIdentifier());
  EXPECT_EQ(mutableCopy->targetContentIdentifier(), original.targetContentIdentifier());
  EXPECT_EQ(mutableCopy->interruptionLevel(), original.interruptionLevel());
  EXPECT_EQ(mutableCopy->relevanceScore(), original.relevanceScore());
  EXPECT_EQ(mutableCopy->filterCriteria(), original.filterCriteria());
  EXPECT_EQ(mutableCopy->launchImageName(), original.launchImageName());
  EXPECT_EQ(mutableCopy->userInfo(), original.userInfo());
}

TEST(UNNotificationServiceExtension, DefaultShowsThePushAsItCameBeforeReturning) {
  auto content = std::make_shared<const UNMutableNotificationContent>();
  auto request = std::make_shared<UNNotificationRequest>("id", content);
  auto extension = std::make_shared<UNNotificationServiceExtension>();
  std::shared_ptr<const UNNotificationContent> shown;
  extension->didReceive(
      request, [&shown](std::shared_ptr<const UNNotificationContent> c) { shown = std::move(c); });
  EXPECT_EQ(shown, content);
}

}  // namespace
