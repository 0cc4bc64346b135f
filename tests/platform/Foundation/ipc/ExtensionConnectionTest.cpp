// The messages between the phone and its extension process: what one side
// encodes the other decodes to the same thing, and anything else, as a broken
// or hostile peer might send it, decodes to nothing.

#include "platform/Foundation/ipc/ExtensionConnection.h"

#include <gtest/gtest.h>

#include "phone/host/PushPayload.h"

#include <chrono>
#include <string>
#include <vector>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/ipc/TaskMetricsArchive.h"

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
      ExtensionConnection::encode(ExtensionConnection::Push{42, request}).value());
  ASSERT_TRUE(phone);
  const auto* push = std::get_if<ExtensionConnection::Push>(&*phone);
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->id, 42u);
  EXPECT_EQ(push->request->identifier(), "line-7");
  expectSameContent(*push->request->content(), *content);

  auto expire = ExtensionConnection::decodePhoneMessage(
      ExtensionConnection::encode(ExtensionConnection::Expire{UINT64_MAX}).value());
  ASSERT_TRUE(expire);
  EXPECT_EQ(std::get<ExtensionConnection::Expire>(*expire).id, UINT64_MAX);

  auto delivery = ExtensionConnection::decodeDelivery(
      ExtensionConnection::encode(ExtensionConnection::Delivery{9, content}).value());
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->id, 9u);
  expectSameContent(*delivery->content, *content);

  // Fields a push does not carry stay absent on the other side.
  auto bare = ExtensionConnection::decodeDelivery(
      ExtensionConnection::encode(
          ExtensionConnection::Delivery{1, std::make_shared<UNMutableNotificationContent>()})
          .value());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->content->badge());
  EXPECT_FALSE(bare->content->sound());
  EXPECT_FALSE(bare->content->threadIdentifier());

  // A member of the user info named as the record is the user info's own.
  auto named = fullContent();
  named->setUserInfo(
      {{"aps", {{"alert", "x"}}}, {"tasks", JSONValue::array({JSONValue{{"redirectCount", 1}}})}});
  const std::string message =
      ExtensionConnection::encode(ExtensionConnection::Delivery{2, named}).value();
  for (const TaskMetricsKept kept : {TaskMetricsKept::whole, TaskMetricsKept::lastTaskAnswers}) {
    auto read = ExtensionConnection::decodeDelivery(message, kept);
    ASSERT_TRUE(read);
    expectSameContent(*read->content, *named);
    EXPECT_TRUE(read->tasks.empty());
  }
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
  const std::optional<std::string> encoded =
      ExtensionConnection::encode(ExtensionConnection::Delivery{3, fullContent(), {task}});
  ASSERT_TRUE(encoded);
  auto small = ExtensionConnection::decodeDelivery(*encoded);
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
  full.requestHeaders = {
      {"X", std::string(URLSessionTaskTransactionMetrics::kMaximumHeaderBytes - 1, '"')}};
  full.responseHeaders = full.requestHeaders;
  URLSessionTaskMetrics fullTask;
  fullTask.transactions.assign(URLSessionTaskMetrics::kMaximumTransactions, full);
  const std::vector<URLSessionTaskMetrics> tasks(Activity::kMaximumTasks, fullTask);
  for (const std::size_t bodyBytes : {std::size_t(0), std::size_t(60 * 1024)}) {
    SCOPED_TRACE(bodyBytes);
    auto content = fullContent();
    content->setBody(std::string(bodyBytes, 'b'));
    content->setUserInfo({{"aps", {{"alert", std::string(bodyBytes, 'b')}}}});
    const std::optional<std::string> message =
        ExtensionConnection::encode(ExtensionConnection::Delivery{4, content, tasks});
    ASSERT_TRUE(message);
    EXPECT_LE(message->size(), ExtensionConnection::kMaximumMessageBytes);
    auto delivery = ExtensionConnection::decodeDelivery(*message);
    ASSERT_TRUE(delivery);
    expectSameContent(*delivery->content, *content);
    ASSERT_FALSE(delivery->tasks.empty());
    ASSERT_FALSE(delivery->tasks[0].transactions.empty());
  }
}

TEST(ExtensionConnectionTest, AnOutcomeGetsTheLastTaskWithoutItsRequestsTextsAndTheArchiveAll) {
  URLSessionTaskTransactionMetrics redirected;
  redirected.method = "POST";
  redirected.url = "https://127.0.0.1/api/v1/wake/seen";
  redirected.requestHeaders = {{"Content-Type", "application/json"}, {"User-Agent", "phone"}};
  redirected.requestBody = R"({"r":"1"})";
  redirected.statusCode = 301;
  redirected.responseHeaders = {{"location", "https://127.0.0.1/moved"}};
  redirected.fetchStart = URLSessionTaskTransactionMetrics::TimePoint(std::chrono::seconds(5));
  redirected.roomWaitStart = redirected.fetchStart - std::chrono::milliseconds(3);
  redirected.roomWaitEnd = redirected.fetchStart;
  redirected.connectStart = redirected.fetchStart;
  URLSessionTaskTransactionMetrics answered = redirected;
  answered.method = "GET";
  answered.url = "https://127.0.0.1/moved";
  answered.statusCode = 200;
  answered.statusText = "OK";
  answered.responseHeaders = {{"content-type", "text/plain"}};
  answered.responseBody = R"({"waiting":2})";
  answered.error = "the body ended early";
  answered.peerCertificate = "subject \"CN=a\"";
  answered.waitingFor = "waiting for the answer";
  answered.endedAt = answered.fetchStart + std::chrono::milliseconds(9);
  URLSessionTaskMetrics earlier;
  earlier.transactions = {answered};
  URLSessionTaskMetrics last;
  last.transactions = {redirected, answered};
  last.redirectCount = 1;
  last.completed = true;
  const std::vector<URLSessionTaskMetrics> tasks = {earlier, last};
  const std::optional<std::string> message =
      ExtensionConnection::encode(ExtensionConnection::Delivery{5, fullContent(), tasks});
  ASSERT_TRUE(message);

  auto whole = ExtensionConnection::decodeDelivery(*message, TaskMetricsKept::whole);
  ASSERT_TRUE(whole);
  EXPECT_EQ(TaskMetricsArchive(whole->tasks, SIZE_MAX), TaskMetricsArchive(tasks, SIZE_MAX));

  // Every field of the last task but its requests' header fields and bodies.
  auto forOutcome = ExtensionConnection::decodeDelivery(*message, TaskMetricsKept::lastTaskAnswers);
  ASSERT_TRUE(forOutcome);
  expectSameContent(*forOutcome->content, *fullContent());
  URLSessionTaskMetrics expected = last;
  for (URLSessionTaskTransactionMetrics& transaction : expected.transactions) {
    transaction.requestHeaders.clear();
    transaction.requestBody.reset();
  }
  EXPECT_EQ(TaskMetricsArchive(forOutcome->tasks, SIZE_MAX),
            TaskMetricsArchive({expected}, SIZE_MAX));
}

// The record's room is what the content leaves less the record's own key:
// a record that fills the message to its last byte is carried whole, and one
// byte more strips the last exchange instead of losing the delivery.
TEST(ExtensionConnectionTest, ARecordFillsTheMessageToItsLastByteAndNoFurther) {
  URLSessionTaskTransactionMetrics full;
  full.method = "POST";
  full.url = "https://127.0.0.1/api/v1/wake/seen";
  full.statusCode = 200;
  full.requestBody.emplace(URLSessionTaskTransactionMetrics::kMaximumBodyBytes, 'q');
  full.responseBody.assign(URLSessionTaskTransactionMetrics::kMaximumBodyBytes, 'r');
  URLSessionTaskMetrics task;
  task.transactions = {full, full};
  task.completed = true;
  // Two of each, so that every separator is counted.
  const std::vector<URLSessionTaskMetrics> tasks = {task, task};
  auto content = fullContent();
  auto messageWithBody = [&](std::size_t bytes) {
    content->setBody(std::string(bytes, 'b'));
    return ExtensionConnection::encode(ExtensionConnection::Delivery{4, content, tasks});
  };
  const std::optional<std::string> small = messageWithBody(0);
  ASSERT_TRUE(small);
  ASSERT_LT(small->size(), ExtensionConnection::kMaximumMessageBytes);
  const std::size_t room = ExtensionConnection::kMaximumMessageBytes - small->size();
  for (const int over : {-3, -1, 0, 1, 2, 8, 9, 10, 100}) {
    SCOPED_TRACE(over);
    const std::optional<std::string> message = messageWithBody(room + over);
    ASSERT_TRUE(message) << "the delivery was lost";
    EXPECT_LE(message->size(), ExtensionConnection::kMaximumMessageBytes);
    if (over <= 0) {
      EXPECT_EQ(message->size(), ExtensionConnection::kMaximumMessageBytes + over);
    }
    auto delivery = ExtensionConnection::decodeDelivery(*message);
    ASSERT_TRUE(delivery);
    EXPECT_EQ(delivery->content->body().size(), room + over);
    ASSERT_EQ(delivery->tasks.size(), 2u);
    ASSERT_EQ(delivery->tasks[1].transactions.size(), 2u);
    EXPECT_EQ(delivery->tasks[0].transactions[1].responseBody, full.responseBody);
    const URLSessionTaskTransactionMetrics& last = delivery->tasks[1].transactions[1];
    EXPECT_EQ(last.responseBody.empty(), over > 0);
    EXPECT_EQ(last.responseBodyTruncated, over > 0);
    EXPECT_EQ(last.statusCode, 200);
  }
}

TEST(ExtensionConnectionTest, AnythingElseReadsAsNothing) {
  const std::string content = R"("content":{"title":"","subtitle":"","body":"b","userInfo":{}})";
  URLSessionTaskMetrics record;
  record.transactions.emplace_back().requestHeaders = {{"a", "b"}};
  std::string task = TaskMetricsArchive({record}, SIZE_MAX);
  task = task.substr(1, task.size() - 2);
  // Broken only in what an outcome never reads.
  std::string brokenTask = task;
  brokenTask.replace(brokenTask.find(R"(["a","b"])"), 9, R"(["a","b",1])");
  // A user info nested far past what any push may carry.
  const std::string tooDeep =
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":"b","userInfo":{"n":)" +
      std::string(2 * PushPayload::kMaximumDepth, '[') +
      std::string(2 * PushPayload::kMaximumDepth, ']') + "}}}";
  const std::vector<std::string> deliveries = {
      "",
      "not json",
      tooDeep,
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
      R"({"kind":"deliver","id":1,)" + content + R"(,"tasks":[],"tasks":[]})",
      R"({"kind":"deliver","id":1,)" + content + R"(,"tasks":[)" + task + "]" + R"(,"tasks":[]})",
      R"({"kind":"deliver","id":1,)" + content + R"(,"tasks":[)" + brokenTask + "," + task + "]}",
      R"({"kind":"deliver","id":1,)" + content + R"(,"tasks":[)" + task + "," + task + "}",
      R"({"kind":"deliver","id":1,"tasks":[)" + task + "]," + content + R"(,"extra":[}})",
      R"({"kind":"deliver","id":1,"content":{"title":"","subtitle":"","body":")" +
          std::string(ExtensionConnection::kMaximumMessageBytes, 'x') + R"(","userInfo":{}}})",
  };
  for (const std::string& message : deliveries) {
    SCOPED_TRACE(message.substr(0, 120));
    // Refused whole, however much of the record the reader keeps.
    EXPECT_FALSE(ExtensionConnection::decodeDelivery(message, TaskMetricsKept::whole));
    EXPECT_FALSE(ExtensionConnection::decodeDelivery(message, TaskMetricsKept::lastTaskAnswers));
    EXPECT_FALSE(ExtensionConnection::decodePhoneMessage(message) &&
                 message.find("\"deliver\"") != std::string::npos);
  }
  EXPECT_TRUE(ExtensionConnection::decodeDelivery(R"({"kind":"deliver","id":1,)" + content + "}"));
  // The record may come anywhere among the message's members.
  for (const TaskMetricsKept kept : {TaskMetricsKept::whole, TaskMetricsKept::lastTaskAnswers}) {
    auto first = ExtensionConnection::decodeDelivery(
        R"({"tasks":[)" + task + R"(],"kind":"deliver","id":1,)" + content + "}", kept);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tasks.size(), 1u);
  }
  EXPECT_FALSE(ExtensionConnection::decodePhoneMessage(R"({"kind":"expire"})"));
  EXPECT_FALSE(
      ExtensionConnection::decodePhoneMessage(R"({"kind":"push","id":1,)" + content + "}"));
}

// The request the phone makes of `payload`, which it must accept.
std::shared_ptr<const UNNotificationRequest> acceptedRequest(const std::string& payload) {
  std::string reason;
  std::optional<JSONValue> parsed = PushPayload::parse(payload, reason);
  EXPECT_TRUE(parsed) << reason;
  return PushPayload::makeRequest(parsed.value_or(JSONValue::object()), "line-1");
}

// Both ways, a message for `request` reads back as it was sent.
void expectBothWays(const std::shared_ptr<const UNNotificationRequest>& request) {
  const std::optional<std::string> push =
      ExtensionConnection::encode(ExtensionConnection::Push{1, request});
  ASSERT_TRUE(push);
  auto phone = ExtensionConnection::decodePhoneMessage(*push);
  ASSERT_TRUE(phone);
  expectSameContent(*std::get<ExtensionConnection::Push>(*phone).request->content(),
                    *request->content());
  const std::optional<std::string> delivery =
      ExtensionConnection::encode(ExtensionConnection::Delivery{1, request->content()});
  ASSERT_TRUE(delivery);
  auto delivered = ExtensionConnection::decodeDelivery(*delivery);
  ASSERT_TRUE(delivered);
  expectSameContent(*delivered->content, *request->content());
}

TEST(ExtensionConnectionTest, EveryPushThePhoneAcceptsFitsAMessage) {
  // The longest: numbers that grow most when written again ("1e14" becomes
  // "100000000000000.0"), in a sound, which the content carries as well.
  std::string numbers;
  const std::string head = R"({"aps":{"alert":{"body":"b"},"mutable-content":1,"sound":{"n":[)";
  const std::string tail = "]}}}";
  while (head.size() + numbers.size() + tail.size() + 5 <= PushPayload::kMaximumBytes) {
    numbers += numbers.empty() ? "1e14" : ",1e14";
  }
  const std::string longest = head + numbers + tail;
  SCOPED_TRACE("longest");
  expectBothWays(acceptedRequest(longest));

  // The deepest, with the message's own levels around it.
  std::string deepest = R"({"aps":{"alert":"b","mutable-content":1},"n":)";
  for (std::size_t level = 2; level < PushPayload::kMaximumDepth; ++level) deepest += "[";
  for (std::size_t level = 2; level < PushPayload::kMaximumDepth; ++level) deepest += "]";
  deepest += "}";
  SCOPED_TRACE("deepest");
  expectBothWays(acceptedRequest(deepest));
}

TEST(ExtensionConnectionTest, AMessageLongerThanTheBoundIsNeverBuilt) {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setBody(std::string(ExtensionConnection::kMaximumMessageBytes, 'x'));
  EXPECT_FALSE(ExtensionConnection::encode(ExtensionConnection::Delivery{1, content}));
  EXPECT_FALSE(ExtensionConnection::encode(ExtensionConnection::Push{
      1, std::make_shared<const UNNotificationRequest>("line-1", content)}));
  // A sound that is not the push's own is carried as it is.
  content->setBody("b");
  content->setSound("ping");
  content->setUserInfo({{"aps", {{"sound", "pong"}}}});
  auto delivered = ExtensionConnection::decodeDelivery(
      ExtensionConnection::encode(ExtensionConnection::Delivery{1, content}).value());
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->content->sound(), JSONValue("ping"));
}

}  // namespace
