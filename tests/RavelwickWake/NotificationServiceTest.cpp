/*
 * Settles, on one thread, how a push ends: with its body rewritten from the server's waiting
 * count, or unchanged when expiry, a failure or an unusable reply decides. A wake push goes in
 * through didReceive, which starts a transfer on the fake session; the test fetches that task with
 * lastTask and chooses when it replies or fails. Handlers record into Deliveries, and the checks
 * follow directly because reply and expiry deliver before they return. Equal content pointers
 * prove that the original object came back, while equal bodies prove only the wording. That
 * wording is the untranslated one, so the locale is set before any text is compared.
 */
#include "RavelwickWake/NotificationService.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "phone/host/PushPayload.h"
#include "tests/support/FakeURLSession.h"

namespace {

constexpr const char* kSingular = "1 text is waiting to go out. Tap if it doesn't send by itself.";
// Starts with a space because the count is put directly in front: "3" plus this tail is the whole
// body for three texts.
constexpr const char* kPluralTail =
    " texts are waiting to go out. Tap if they don't send by themselves.";

// Fills every visible field, not just the body, so that a rewrite that loses one of them shows up
// in a comparison. The receipt is the only part that varies, which lets a test with two pushes
// tell whose content was delivered.
JSONValue wakePayload(const char* receiptId = "r-1") {
  return JSONValue{
      {"aps",
       {{"alert", {{"title", "Messages"}, {"subtitle", "Outbox"}, {"body", "Open the app"}}},
        {"badge", 4},
        {"sound", "default"},
        {"thread-id", "outbox"},
        {"category", "WAKE"},
        {"mutable-content", 1}}},
      {"rvk", "wake"},
      {"o", "https://wake.example"},
      {"d", "device-1"},
      {"r", receiptId}};
}

std::shared_ptr<const UNNotificationRequest> requestFor(const JSONValue& payload) {
  return PushPayload::makeRequest(payload, "request");
}

// Records every delivery; `alive` lets a test see when the service released
// the handler without calling it.
struct Deliveries {
  std::vector<std::shared_ptr<const UNNotificationContent>> contents;
  // One reference is held here and each living handler holds another, so a count above 1 means
  // that a handler has not been released yet.
  std::shared_ptr<int> captured = std::make_shared<int>(0);

  UNNotificationContentHandler handler() {
    // Captures this object by address, so a Deliveries must stay in place for as long as one of
    // its handlers can still be called. The copy of the shared pointer is never read; it exists to
    // be counted.
    return [this, keep = captured](std::shared_ptr<const UNNotificationContent> content) {
      contents.push_back(std::move(content));
    };
  }
  // True while some handler made by handler() is still held somewhere.
  bool handlerHeld() const { return captured.use_count() > 1; }
};

// LANGUAGE, LC_ALL and LC_MESSAGES can each override LANG when messages are looked up, so setting
// LANG alone would leave the result to the machine running the tests. The change applies to the
// whole process and is not undone afterwards.
void useUntranslatedLocale() {
  setenv("LANG", "C", 1);
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
}

class NotificationServiceTest : public testing::Test {
 protected:
  void SetUp() override { useUntranslatedLocale(); }

  // Declared before the service so that the fake session is in place first and, as members are
  // destroyed in reverse order, is still there when the service goes.
  ScopedFakeURLSession session;
  std::shared_ptr<NotificationService> service = std::make_shared<NotificationService>();
  Deliveries deliveries;
};

TEST_F(NotificationServiceTest, OrdinaryPushIsHandedBackUnchangedAtOnceWithoutTraffic) {
  // Has no "rvk" entry, unlike the wake payload, so no transfer is started even though the content
  // is marked mutable.
  auto request = requestFor(JSONValue{{"aps", {{"alert", "hello"}, {"mutable-content", 1}}}});
  service->didReceive(request, deliveries.handler());
  ASSERT_EQ(deliveries.contents.size(), 1u);
  EXPECT_EQ(deliveries.contents[0], request->content());
  EXPECT_TRUE(session->tasks().empty());
  service->serviceExtensionTimeWillExpire();  // Nothing pending: nothing happens.
  EXPECT_EQ(deliveries.contents.size(), 1u);
}

TEST_F(NotificationServiceTest, ReplyBeforeExpiryRewritesOnlyTheBodyOnce) {
  auto request = requestFor(wakePayload());
  service->didReceive(request, deliveries.handler());
  EXPECT_TRUE(deliveries.contents.empty());
  auto task = session->lastTask();
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->resumed());

  task->reply(200, R"({"waiting":3})");
  ASSERT_EQ(deliveries.contents.size(), 1u);
  const UNNotificationContent& shown = *deliveries.contents[0];
  const UNNotificationContent& original = *request->content();
  EXPECT_EQ(shown.body(), std::string("3") + kPluralTail);
  // The rewrite has to happen on a copy: the request still owns this content and must keep its own
  // body.
  EXPECT_EQ(original.body(), "Open the app");
  EXPECT_EQ(shown.title(), original.title());
  EXPECT_EQ(shown.subtitle(), original.subtitle());
  EXPECT_EQ(shown.badge(), original.badge());
  EXPECT_EQ(shown.sound(), original.sound());
  EXPECT_EQ(shown.threadIdentifier(), original.threadIdentifier());
  EXPECT_EQ(shown.categoryIdentifier(), original.categoryIdentifier());
  EXPECT_EQ(shown.userInfo(), original.userInfo());

  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(task->cancelCalls(), 1);  // The finished transfer is cancelled to no effect.
  EXPECT_EQ(deliveries.contents.size(), 1u);
  EXPECT_FALSE(deliveries.handlerHeld());
}

TEST_F(NotificationServiceTest, ExpiryBeforeReplyCancelsAndDeliversTheOriginalOnce) {
  auto request = requestFor(wakePayload());
  service->didReceive(request, deliveries.handler());
  auto task = session->lastTask();

  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(task->cancelCalls(), 1);
  ASSERT_EQ(deliveries.contents.size(), 1u);
  // The same object, not an equal copy: expiry makes no rewritten content.
  EXPECT_EQ(deliveries.contents[0], request->content());

  EXPECT_FALSE(task->reply(200, R"({"waiting":3})"));  // Already ended by the cancel.
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(deliveries.contents.size(), 1u);
}

// Expiry must deliver by itself: a session may complete the cancelled
// transfer only later, and with the reply that was already on its way.
TEST_F(NotificationServiceTest, ExpiryDeliversTheOriginalEvenWhenTheCancelCompletesLate) {
  // Must come before the expiry call. By default the fake ends a transfer on cancel; here it stays
  // open, so a delivery can only come from the expiry itself.
  session->leaveCancelledTransfersRunning();
  auto request = requestFor(wakePayload());
  service->didReceive(request, deliveries.handler());
  auto task = session->lastTask();

  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(task->cancelCalls(), 1);
  EXPECT_FALSE(task->completed());
  EXPECT_EQ(deliveries.contents.size(), 1u);  // Delivered before expiry returned.
  EXPECT_FALSE(deliveries.handlerHeld());

  // The reply that arrives after expiry neither delivers again nor rewrites.
  EXPECT_TRUE(task->reply(200, R"({"waiting":3})"));
  ASSERT_EQ(deliveries.contents.size(), 1u);
  EXPECT_EQ(deliveries.contents[0], request->content());
  EXPECT_EQ(deliveries.contents[0]->body(), "Open the app");
}

TEST_F(NotificationServiceTest, ReplyBeforeTheTaskIsStoredStillDeliversOnce) {
  // Set before didReceive, because the reply is given from inside the task's resume, while
  // didReceive is still running.
  session->replyOnResume(200, R"({"waiting":1})");
  service->didReceive(requestFor(wakePayload()), deliveries.handler());
  ASSERT_EQ(deliveries.contents.size(), 1u);  // Before didReceive returned.
  EXPECT_EQ(deliveries.contents[0]->body(), kSingular);
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(deliveries.contents.size(), 1u);
}

TEST_F(NotificationServiceTest, ServiceDestroyedWhilePendingNeverCallsTheHandler) {
  service->didReceive(requestFor(wakePayload()), deliveries.handler());
  auto task = session->lastTask();
  std::weak_ptr<NotificationService> weak = service;
  service.reset();
  EXPECT_TRUE(weak.expired());  // The transfer does not keep the service alive.
  EXPECT_FALSE(deliveries.handlerHeld());
  // True means the transfer was still open and took the reply, so its completion ran with the
  // service already gone and had to find nothing to deliver to.
  EXPECT_TRUE(task->reply(200, R"({"waiting":3})"));
  EXPECT_TRUE(deliveries.contents.empty());
}

TEST_F(NotificationServiceTest, SecondWakePushReplacesTheFirstAndTheFirstReplyDecides) {
  Deliveries first;
  service->didReceive(requestFor(wakePayload("first")), first.handler());
  // Fetched before the second push, after which lastTask returns the newer transfer.
  auto firstTask = session->lastTask();
  auto secondRequest = requestFor(wakePayload("second"));
  service->didReceive(secondRequest, deliveries.handler());
  auto secondTask = session->lastTask();
  ASSERT_NE(firstTask, secondTask);
  EXPECT_FALSE(first.handlerHeld());       // Released without being called.
  EXPECT_EQ(firstTask->cancelCalls(), 0);  // Replaced, not cancelled.

  // Whichever transfer answers first settles the pending push, even if an earlier push started it.
  // The count 1 therefore lands in the second push's content, and the later count 5 finds nothing
  // pending.
  firstTask->reply(200, R"({"waiting":1})");
  secondTask->reply(200, R"({"waiting":5})");
  EXPECT_TRUE(first.contents.empty());
  ASSERT_EQ(deliveries.contents.size(), 1u);
  EXPECT_EQ(deliveries.contents[0]->body(), kSingular);
  EXPECT_EQ(deliveries.contents[0]->userInfo()["r"], "second");
}

TEST_F(NotificationServiceTest, ExpiryOnAFreshServiceDoesNothing) {
  service->serviceExtensionTimeWillExpire();
  EXPECT_TRUE(session->tasks().empty());
}

TEST_F(NotificationServiceTest, HandlerRunsOutsideTheLock) {
  // The handler calls back into the service, which takes its lock: if the
  // lock were still held, this would deadlock (the mutex is not recursive).
  bool delivered = false;
  // The handler's own strong reference keeps the service alive for as long as the handler exists.
  std::shared_ptr<NotificationService> target = service;
  service->didReceive(requestFor(wakePayload()),
                      [&delivered, target](std::shared_ptr<const UNNotificationContent>) {
                        delivered = true;
                        target->serviceExtensionTimeWillExpire();
                      });
  session->lastTask()->reply(200, R"({"waiting":2})");
  EXPECT_TRUE(delivered);
}

struct OutcomeCase {
  const char* name;
  long statusCode;  // 0: the transfer fails without a response.
  const char* body;
  const char* expectedBody;  // nullptr: the original body.
};

// The case's name, for test names and failure messages.
void PrintTo(const OutcomeCase& row, std::ostream* out) { *out << row.name; }

class NotificationServiceOutcome : public NotificationServiceTest,
                                   public testing::WithParamInterface<OutcomeCase> {};

TEST_P(NotificationServiceOutcome, DeliversTheBodyTheReplyCallsFor) {
  const OutcomeCase& row = GetParam();
  auto request = requestFor(wakePayload());
  service->didReceive(request, deliveries.handler());
  // Zero is no HTTP status, so it can mark the row that ends in a transport failure instead of a
  // reply.
  if (row.statusCode == 0) {
    session->lastTask()->fail();
  } else {
    session->lastTask()->reply(row.statusCode, row.body);
  }
  ASSERT_EQ(deliveries.contents.size(), 1u);
  // Rows without an expected body demand the original object itself, which is stricter than
  // comparing its text.
  if (row.expectedBody == nullptr) {
    EXPECT_EQ(deliveries.contents[0], request->content());
  } else {
    EXPECT_EQ(deliveries.contents[0]->body(), row.expectedBody);
  }
}

// ServerError carries a well-formed count of 3, so only its status can rule it out; Unusable has
// status 200 but gives the count as a string. Zero and Negative are readable counts below 1, for
// which there is nothing to announce.
INSTANTIATE_TEST_SUITE_P(
    Table, NotificationServiceOutcome,
    testing::Values(OutcomeCase{"One", 200, R"({"waiting":1})", kSingular},
                    OutcomeCase{
                        "Two", 200, R"({"waiting":2})",
                        "2 texts are waiting to go out. Tap if they don't send by themselves."},
                    OutcomeCase{"Zero", 200, R"({"waiting":0})", nullptr},
                    OutcomeCase{"Negative", 200, R"({"waiting":-4})", nullptr},
                    OutcomeCase{"Unusable", 200, R"({"waiting":"3"})", nullptr},
                    OutcomeCase{"ServerError", 500, R"({"waiting":3})", nullptr},
                    OutcomeCase{"NoResponse", 0, "", nullptr}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// Content whose mutable copy is not mutable content.
class StubbornContent final : public UNNotificationContent {
 public:
  // Assigned in the body because userInfo_ belongs to the base class and cannot be named in this
  // constructor's initializer list.
  explicit StubbornContent(JSONValue userInfo) { userInfo_ = std::move(userInfo); }
  std::shared_ptr<UNNotificationContent> mutableCopy() const override {
    return std::make_shared<StubbornContent>(userInfo_);
  }
};

TEST_F(NotificationServiceTest, ContentWhoseCopyIsNotMutableIsDeliveredAsItCame) {
  std::shared_ptr<const UNNotificationContent> content =
      std::make_shared<StubbornContent>(wakePayload());
  // The payload is a normal wake payload and the reply a good one, so the failed copy is the only
  // reason left for not rewriting.
  service->didReceive(std::make_shared<UNNotificationRequest>("request", content),
                      deliveries.handler());
  session->lastTask()->reply(200, R"({"waiting":3})");
  ASSERT_EQ(deliveries.contents.size(), 1u);
  EXPECT_EQ(deliveries.contents[0], content);
}

struct BannerCase {
  std::int64_t waiting;
  const char* expected;
};

TEST(NotificationServiceBody, UntranslatedKeysShowTheCountInPlainDigits) {
  // Needed here because this test does not use the fixture whose SetUp does it.
  useUntranslatedLocale();
  // One million would reveal digit grouping such as 1,000,000, and the largest 64-bit signed value
  // would reveal a count narrowed to a smaller type on its way into the text.
  const std::vector<BannerCase> table = {
      {1, kSingular},
      {2, "2 texts are waiting to go out. Tap if they don't send by themselves."},
      {25, "25 texts are waiting to go out. Tap if they don't send by themselves."},
      {1000000, "1000000 texts are waiting to go out. Tap if they don't send by themselves."},
      {9223372036854775807,
       "9223372036854775807 texts are waiting to go out. Tap if they don't send by themselves."},
  };
  for (const BannerCase& row : table) {
    EXPECT_EQ(NotificationService::body(row.waiting), row.expected) << row.waiting;
  }
}

}  // namespace
