// The provider API's answers (PushAnswers), through the endpoint as curl sees
// it: statuses, reasons, apns-ids, token rotation and collapse ids.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "phone/PushService/ProviderEndpoint.h"
#include "tests/phone/PushService/EndpointFixture.h"

namespace {

using PushService::AcceptedPush;

TEST_F(ProviderEndpointTest, AnswersEachRequestAsThePushServiceDoes) {
  TestProviderKey stranger;
  const std::string topic = std::string("apns-topic: ") + kTopic;
  const std::string payload4096 = R"({"a":")" + std::string(4096 - 8, 'x') + R"("})";
  using Edit = std::function<void(Request&)>;
  struct Case {
    const char* name;
    Edit edit;
    long status;
    std::string reason;  // Empty when accepted.
    // What the refusal's detail names, the configured value and the given.
    std::string inDetail = "";
  };
  const Case table[] = {
      {"good push", [](Request&) {}, 200, ""},
      {"payload of exactly 4096 bytes", [&](Request& r) { r.body = payload4096; }, 200, ""},
      {"payload of 4097 bytes", [&](Request& r) { r.body = payload4096 + " "; }, 413,
       "PayloadTooLarge"},
      {"payload of a megabyte", [](Request& r) { r.body = std::string(1 << 20, ' '); }, 413,
       "PayloadTooLarge", "the body is more than 4096 bytes"},
      {"empty payload", [](Request& r) { r.body.clear(); }, 400, "PayloadEmpty"},
      {"payload not JSON", [](Request& r) { r.body = "{\"aps\":"; }, 400, "PayloadEmpty"},
      {"GET", [](Request& r) { r.method = "GET"; }, 405, "MethodNotAllowed",
       R"(the method is "GET", not POST)"},
      {"bad path", [](Request& r) { r.path = "/3/notification"; }, 404, "BadPath"},
      {"missing device token", [](Request& r) { r.path = "/3/device/"; }, 400,
       "MissingDeviceToken"},
      {"another device", [](Request& r) { r.path = "/3/device/0123456789abcdef"; }, 400,
       "BadDeviceToken"},
      {"no provider token", [&](Request& r) { r.headers = {topic}; }, 403, "MissingProviderToken"},
      {"token signed by another key",
       [&](Request& r) {
         r.headers = {"authorization: bearer " + stranger.token(kKeyId, kTeamId, secondsNow()),
                      topic};
       },
       403, "InvalidProviderToken", "signature does not verify with the configured provider key"},
      {"token with another kid",
       [&](Request& r) {
         r.headers = {"authorization: bearer " + key_.token("OTHERKEYID", kTeamId, secondsNow()),
                      topic};
       },
       403, "InvalidProviderToken",
       R"(the token's header has kid "OTHERKEYID", not the configured key id "ABC123DEFG")"},
      {"token of another team",
       [&](Request& r) {
         r.headers = {"authorization: bearer " + key_.token(kKeyId, "OTHERTEAM1", secondsNow()),
                      topic};
       },
       403, "InvalidProviderToken",
       R"(the token's claims have iss "OTHERTEAM1", not the configured team id "DEF123GHIJ")"},
      {"stale token",
       [&](Request& r) {
         r.headers = {bearer(secondsNow() - 3700), topic};
       },
       403, "ExpiredProviderToken", "ago; a token serves 1 h: sign a new one"},
      {"no topic", [&](Request& r) { r.headers = {bearer()}; }, 400, "MissingTopic"},
      {"another app's topic",
       [&](Request& r) {
         r.headers = {bearer(), "apns-topic: com.example.other"};
       },
       400, "DeviceTokenNotForTopic",
       R"(apns-topic "com.example.other" is not this device's app, "com.example.ravelwick")"},
      {"two push types", [&](Request& r) { r.headers.push_back("apns-push-type: mdm"); }, 400,
       "DuplicateHeaders"},
      {"mdm push alone",
       [&](Request& r) {
         r.headers = {bearer(), topic, "apns-push-type: mdm"};
       },
       400, "TopicDisallowed"},
      {"bad push type",
       [&](Request& r) {
         r.headers = {bearer(), topic, "apns-push-type: x"};
       },
       400, "InvalidPushType"},
      {"bad priority", [](Request& r) { r.headers.push_back("apns-priority: 3"); }, 400,
       "BadPriority"},
      {"lowest priority", [](Request& r) { r.headers.push_back("apns-priority: 1"); }, 200, ""},
      {"bad apns-id", [](Request& r) { r.headers.push_back("apns-id: 42"); }, 400, "BadMessageId"},
      {"bad expiration", [](Request& r) { r.headers.push_back("apns-expiration: soon"); }, 400,
       "BadExpirationDate"},
      {"collapse id of 65 bytes",
       [](Request& r) { r.headers.push_back("apns-collapse-id: " + std::string(65, 'c')); }, 400,
       "BadCollapseId"},
  };
  std::set<std::string> uniqueIds;
  for (const Case& row : table) {
    Request request = good();
    row.edit(request);
    const std::size_t before = phone_.pushes().size();
    const std::size_t refusedBefore = phone_.refusals().size();
    const Reply reply = client()->send(request);
    ASSERT_EQ(reply.result, CURLE_OK) << row.name << ": " << curl_easy_strerror(reply.result);
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_TRUE(PushService::isUUID(reply.apnsId)) << row.name << ": " << reply.apnsId;
    const std::vector<AcceptedPush> pushes = phone_.pushes();
    // Only a push taken has a unique id: a fresh lower-case UUID of its own.
    const auto uniqueId = reply.headers.find("apns-unique-id");
    EXPECT_EQ(uniqueId != reply.headers.end(), row.reason.empty()) << row.name;
    if (uniqueId != reply.headers.end()) {
      EXPECT_TRUE(PushService::isUUID(uniqueId->second)) << row.name;
      EXPECT_NE(uniqueId->second, lowercase(reply.apnsId)) << row.name;
      EXPECT_EQ(uniqueId->second, lowercase(uniqueId->second)) << row.name;
      EXPECT_TRUE(uniqueIds.insert(uniqueId->second).second) << row.name;
    }
    if (row.reason.empty()) {
      EXPECT_EQ(reply.body, "") << row.name;
      ASSERT_EQ(pushes.size(), before + 1) << row.name;
      EXPECT_EQ(pushes.back().apnsId, reply.apnsId) << row.name;
      EXPECT_EQ(pushes.back().payload, JSONValue::parse(request.body)) << row.name;
    } else {
      EXPECT_EQ(reply.body, R"({"reason":")" + row.reason + R"("})") << row.name;
      EXPECT_EQ(pushes.size(), before) << row.name;
    }
    // Each refusal, and only a refusal, is told once, as it was answered,
    // with what did not match and nothing of the token.
    const std::vector<PushService::Refusal> refusals = phone_.refusals();
    ASSERT_EQ(refusals.size(), refusedBefore + (row.reason.empty() ? 0 : 1)) << row.name;
    if (row.reason.empty()) continue;
    const PushService::Refusal& told = refusals.back();
    EXPECT_EQ(told.status, row.status) << row.name;
    EXPECT_EQ(told.reason, row.reason) << row.name;
    EXPECT_EQ(told.apnsId, reply.apnsId) << row.name;
    EXPECT_FALSE(told.detail.empty()) << row.name;
    EXPECT_NE(told.detail.find(row.inDetail), std::string::npos)
        << row.name << ": " << row.inDetail << " in\n"
        << told.detail;
    for (const std::string& field : request.headers) {
      if (field.rfind("authorization: bearer ", 0) != 0) continue;
      const std::string token = field.substr(std::string("authorization: bearer ").size());
      EXPECT_EQ(told.detail.find(token), std::string::npos) << row.name;
      EXPECT_EQ(told.detail.find(token.substr(token.rfind('.') + 1)), std::string::npos)
          << row.name;
    }
  }
}

TEST_F(ProviderEndpointTest, EchoesTheApnsIdAndReportsEveryHeader) {
  Request request = good();
  request.headers.push_back("apns-id: 123E4567-E89B-12D3-A456-4266554400A0");
  request.headers.push_back("apns-priority: 5");
  request.headers.push_back("apns-expiration: 0");
  request.headers.push_back("apns-collapse-id: wake");
  const Reply reply = client()->send(request);
  ASSERT_EQ(reply.result, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.apnsId, "123E4567-E89B-12D3-A456-4266554400A0");
  const std::vector<AcceptedPush> pushes = phone_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].apnsId, reply.apnsId);
  EXPECT_EQ(pushes[0].pushType, PushService::PushType::alert);
  EXPECT_EQ(pushes[0].priority, 5);
  EXPECT_EQ(pushes[0].expiration, 0);
  EXPECT_EQ(pushes[0].collapseId, "wake");
  EXPECT_EQ(pushes[0].topic, kTopic);
}

// A provider rotating its token on time is never refused, however late in
// its token's life the phone first saw it; one that signs a new token too
// soon (a restarted client) is.
TEST_F(ProviderEndpointTest, TakesATokenRotatedOnTimeFromItsIssueTimes) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Row {
    const char* name;
    std::chrono::seconds inUseAge;  // How old the first token is when first seen.
    long successorStatus;
  };
  const Row table[] = {
      {"first seen 55 minutes old", minutes(55), 200},
      {"successor issued exactly 20 minutes later", minutes(20), 200},
      {"a client restarted 5 minutes later", minutes(5), 429},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    endpoint_.reset();
    start(options());
    const std::int64_t now = secondsNow();
    Request first = good();
    first.headers[0] = bearer(now - row.inUseAge.count());
    ASSERT_EQ(client()->send(first).status, 200);
    Request successor = good();
    successor.headers[0] = bearer(now);
    const Reply reply = client()->send(successor);
    EXPECT_EQ(reply.status, row.successorStatus) << reply.body;
    if (row.successorStatus == 429) {
      EXPECT_EQ(reply.body, R"({"reason":"TooManyProviderTokenUpdates"})");
      const std::vector<PushService::Refusal> refusals = phone_.refusals();
      ASSERT_FALSE(refusals.empty());
      EXPECT_EQ(refusals.back().reason, "TooManyProviderTokenUpdates");
      EXPECT_NE(refusals.back().detail.find("only 5 min after it"), std::string::npos)
          << refusals.back().detail;
      EXPECT_EQ(client()->send(first).status, 200) << "the token in use was dropped";
    }
  }
}

TEST_F(ProviderEndpointTest, AnswersTooManyRequestsWhenThePhoneCannotTakeThePush) {
  phone_.setFull(true);
  const Reply reply = client()->send(good());
  ASSERT_EQ(reply.result, CURLE_OK);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, R"({"reason":"TooManyRequests"})");
  EXPECT_TRUE(phone_.pushes().empty());
  const std::vector<PushService::Refusal> refusals = phone_.refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].status, 429);
  EXPECT_EQ(refusals[0].reason, "TooManyRequests");
  EXPECT_EQ(refusals[0].apnsId, reply.apnsId);
  EXPECT_TRUE(refusals[0].authenticated);
  EXPECT_NE(refusals[0].detail.find("the phone has no room for it now"), std::string::npos)
      << refusals[0].detail;
  phone_.setFull(false);
  EXPECT_EQ(client()->send(good()).status, 200);
}

// Who pushed with the collapse id before, so that the shown line can say
// which push this one replaces; a push the phone did not take replaces
// nothing and is replaced by nothing. The most recent 1,024 ids are kept.
TEST_F(ProviderEndpointTest, SaysWhichEarlierPushACollapseIdReplaces) {
  const auto send = [this](const char* collapseId) {
    Request request = good();
    request.headers.push_back(std::string("apns-collapse-id: ") + collapseId);
    return client()->send(request);
  };
  const Reply first = send("score");
  const Reply other = send("weather");
  const Reply second = send("score");
  phone_.setFull(true);
  EXPECT_EQ(send("score").status, 429);
  phone_.setFull(false);
  const Reply third = send("score");
  // An empty collapse id is none: the second such push replaces nothing.
  // (curl sends a header with an empty value when it ends in ';'.)
  for (int i = 0; i < 2; ++i) {
    Request request = good();
    request.headers.push_back("apns-collapse-id;");
    EXPECT_EQ(client()->send(request).status, 200);
  }
  const std::vector<AcceptedPush> pushes = phone_.pushes();
  ASSERT_EQ(pushes.size(), 6u);
  EXPECT_EQ(pushes[0].replaces, std::nullopt);
  EXPECT_EQ(pushes[1].replaces, std::nullopt);
  EXPECT_EQ(pushes[2].replaces, first.apnsId);
  EXPECT_EQ(pushes[3].replaces, second.apnsId);
  EXPECT_EQ(pushes[3].apnsId, third.apnsId);
  for (const std::size_t empty : {4u, 5u}) {
    EXPECT_EQ(pushes[empty].collapseId, std::nullopt);
    EXPECT_EQ(pushes[empty].replaces, std::nullopt);
  }
  (void)other;

  // What is remembered is bounded: once as many later collapse ids have been
  // taken as it holds, the oldest are forgotten, the one just inside is not.
  const auto provider = client();
  std::string oldestKept;
  for (int i = 0; i < 1024; ++i) {
    Request request = good();
    request.headers.push_back("apns-collapse-id: bound-" + std::to_string(i));
    const Reply reply = provider->send(request);
    ASSERT_EQ(reply.status, 200) << i;
    if (i == 0) oldestKept = reply.apnsId;
  }
  for (const char* collapseId : {"bound-0", "score"}) {
    Request request = good();
    request.headers.push_back(std::string("apns-collapse-id: ") + collapseId);
    ASSERT_EQ(provider->send(request).status, 200) << collapseId;
  }
  const std::vector<AcceptedPush> later = phone_.pushes();
  ASSERT_EQ(later.size(), 6u + 1024u + 2u);
  EXPECT_EQ(later[later.size() - 2].replaces, oldestKept);
  EXPECT_EQ(later.back().replaces, std::nullopt);
}

}  // namespace
