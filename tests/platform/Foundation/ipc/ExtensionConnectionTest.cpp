// The messages between the phone and its extension process: what one side
// encodes the other decodes to the same thing, and anything else, as a broken
// or hostile peer might send it, decodes to nothing.

#include "platform/Foundation/ipc/ExtensionConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Foundation/Activity.h"

namespace {

std::shared_ptr<UNMutableNotificationContent> fullContent() {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("Texts \"quoted\" \\ é");
  content->setSubtitle("sub");
  content->setBody("3 waiting\n");
  content->setBadge(INT64_MAX);
  content->setSound(JSONValue{{"critical", 1}, {"name", "ping"}, {"volume", 0.5}});
  content->setThreadIdentifier("thread");
  content->setCategoryIdentifier("category");
  content->setTargetContentIdentifier("target");
  content->setInterruptionLevel("time-sensitive");
  content->setRelevanceScore(0.25);
  content->setFilterCriteria("work");
  content->setLaunchImageName("launch");
  content->setUserInfo({{"aps", {{"alert", "x"}}}, {"rvk", "wake"}, {"n", {1, 2.5, nullptr}}});
  return content;
}

void expectSameContent(const UNNotificationContent& actual, const UNNotificationContent& expected) {
  EXPECT_EQ(UNNotificationContentArchive(actual), UNNotificationContentArchive(expected));
}

TEST(ExtensionConnectionTest, EveryMessageReadsBackAsItWasSent) {
  const auto content = fullContent();
  auto request = std::make_shared<const UNNotificationRequest>("line-7", content);

  auto phone = ExtensionConnection::decodePhoneMessage(
      ExtensionConnection::encode(ExtensionConnection::Push{42, request}));
  ASSERT_TRUE(phone);
  const auto* push = std::get_if<ExtensionConnection::Push>(&*phone);
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->id, 42u);
  EXPECT_EQ(push->request->identifier(), "line-7");
  expectSameContent(*push->request->content(), *content);

  auto expire = ExtensionConnection::decodePhoneMessage(
      ExtensionConnection::encode(ExtensionConnection::Expire{UINT64_MAX}));
  ASSERT_TRUE(expire);
  EXPECT_EQ(std::get<ExtensionConnection::Expire>(*expire).id, UINT64_MAX);

  auto delivery = ExtensionConnection::decodeDelivery(
      ExtensionConnection::encode(ExtensionConnection::Delivery{9, content}));
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->id, 9u);
  expectSameContent(*delivery->content, *content);

  // Fields a push does not carry stay absent on the other side.
  auto bare = ExtensionConnection::decodeDelivery(ExtensionConnection::encode(
      ExtensionConnection::Delivery{1, std::make_shared<UNMutableNotificationContent>()}));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->content->badge());
  EXPECT_FALSE(bare->content->sound());
  EXPECT_FALSE(bare->content->threadIdentifier());
}

TEST(ExtensionConnectionTest, ADeliveryCarriesItsTaskRecordsWithinTheMessageBound) {
  URLSessionTaskTransactionMetrics exchange;
  exchange.method = "POST";
  exchange.url = "https://127.0.0.1/api/v1/wake/seen";
  exchange.statusCode = 500;
  exchange.responseBody = R"({"error":"boom"})";
  exchange.error = "";
  URLSessionTaskMetrics task;
  task.transactions = {exchange};
  task.completed = true;
  auto small = ExtensionConnection::decodeDelivery(
      ExtensionConnection::encode(ExtensionConnection::Delivery{3, fullContent(), {task}}));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->tasks.size(), 1u);
  EXPECT_EQ(small->tasks[0].transactions[0].statusCode, 500);
  EXPECT_EQ(small->tasks[0].transactions[0].responseBody, R"({"error":"boom"})");

  // Every record at its caps, beside contents small and large: the content
  // always arrives, the records as far as they fit.
  URLSessionTaskTransactionMetrics full = exchange;
  full.url += "?" + std::string(URLSessionTaskTransactionMetrics::kMaximumHeaderBytes, 'q');
  full.responseBody.assign(URLSessionTaskTransactionMetrics::kMaximumBodyBytes, '\x02');
  full.requestBody = full.responseBody;
  full.requestHeaders = {{"X", std::string(URLSessionTaskTransactionMetrics::kMaximumHeaderBytes - 1, '"')}};
  full.responseHeaders = full.requestHeaders;
  URLSessionTaskMetrics fullTask;
  fullTask.transactions.assign(URLSessionTaskMetrics::kMaximumTransactions, full);
  const std::vector<URLSessionTaskMetrics> tasks(Activity::kMaximumTasks, fullTask);
  for (const std::size_t bodyBytes : {std::size_t(0), std::size_t(60 * 1024)}) {
    SCOPED_TRACE(bodyBytes);
    auto content = fullContent();
    content->setBody(std::string(bodyBytes, 'b'));
    content->setUserInfo({{"aps", {{"alert", std::string(bodyBytes, 'b')}}}});
    const std::string message =
        ExtensionConnection::encode(ExtensionConnection::Delivery{4, content, tasks});
    EXPECT_LE(message.size(), ExtensionConnection::kMaximumMessageBytes);
    auto delivery = ExtensionConnection::decodeDelivery(message);
    ASSERT_TRUE(delivery);
    expectSameContent(*delivery->content, *content);
    ASSERT_FALSE(delivery->tasks.empty());
    ASSERT_FALSE(delivery->tasks[0].transactions.empty());
  }
}

TEST(ExtensionConnectionTest, AnythingElseReadsAsNothing) {
  const std::string content = R"("content":{"title":"","subtitle":"","body":"b","userInfo":{}})";
  const std::vector<std::string> deliveries = {
      "",
      "not json",
      "[]",
      R"({"kind":"deliver","id":1})",
      R"({"kind":"deliver",)" + content + "}",
      R"({"kind":"deliver","id":-1,)" + content + "}",
      R"({"kind":"deliver","id":1.5,)" + content + "}",
      R"({"kind":"deliver","id":"1",)" + content + "}",
      R"({"kind":"push","id":1,)" + content + "}",
      R"({"id":1,)" + content + "}",
      R"({"kind":"deliver","id":1,"content":{"subtitle":"","body":"b","userInfo":{}}})",
      R"({"kind":"deliver","id":1,"content":{"title":1,"subtitle":"","body":"b","userInfo":{}}})",
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":"b"}})",
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":"b","userInfo":[]}})",
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":"b","userInfo":{},"badge":"3"}})",
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":"b","userInfo":{},"badge":9223372036854775808}})",
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":"b","userInfo":{},"sound":3}})",
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":"b","userInfo":{},"threadIdentifier":null}})",
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":"b","userInfo":{},"relevanceScore":"high"}})",
      std::string(R"({"kind":"deliver","id":1,)") + content + std::string("}\0x", 3),
      R"({"kind":"deliver","id":1,)" + content + "} trailing",
      R"({"kind":"deliver","id":1,)" + content + R"(,"tasks":{}})",
      R"({"kind":"deliver","id":1,)" + content + R"(,"tasks":[{}]})",
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":")" +
          std::string(ExtensionConnection::kMaximumMessageBytes, 'x') + R"(","userInfo":{}}})",
  };
  for (const std::string& message : deliveries) {
    SCOPED_TRACE(message.substr(0, 120));
    EXPECT_FALSE(ExtensionConnection::decodeDelivery(message));
    EXPECT_FALSE(ExtensionConnection::decodePhoneMessage(message) &&
                 message.find("\"deliver\"") != std::string::npos);
  }
  EXPECT_TRUE(ExtensionConnection::decodeDelivery(R"({"kind":"deliver","id":1,)" + content + "}"));
  EXPECT_FALSE(ExtensionConnection::decodePhoneMessage(R"({"kind":"expire"})"));
  EXPECT_FALSE(
      ExtensionConnection::decodePhoneMessage(R"({"kind":"push","id":1,)" + content + "}"));
}

}  // namespace
