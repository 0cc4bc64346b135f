#include "phone/PushService/PushRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tests/phone/PushService/TestProviderKey.h"

namespace {

using PushService::AcceptedPush;
using PushService::PushRequest;
using PushService::PushType;
using PushService::Refusal;

constexpr std::int64_t kNow = 1'700'000'000;
const std::chrono::system_clock::time_point kNowPoint{std::chrono::seconds(kNow)};
constexpr char kDeviceToken[] = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";
constexpr char kTopic[] = "com.example.ravelwick";
constexpr char kKeyId[] = "ABC123DEFG";
constexpr char kTeamId[] = "DEF123GHIJ";
constexpr char kGeneratedId[] = "00000000-0000-4000-8000-000000000000";
constexpr char kRequestId[] = "123e4567-e89b-12d3-a456-4266554400a0";

class PushRequestTest : public testing::Test {
 protected:
  PushRequestTest()
      : device_{kDeviceToken, kTopic, *ProviderKey::fromPEMFile(signer_.publicKeyFile()), kKeyId,
                kTeamId} {}

  PushRequest goodRequest() const {
    PushRequest request;
    request.method = "POST";
    request.path = std::string("/3/device/") + kDeviceToken;
    request.headers = {
        {"authorization", "bearer " + signer_.token(kKeyId, kTeamId, kNow - 60)},
        {"apns-topic", kTopic},
        {"apns-push-type", "alert"},
    };
    request.body = R"({"aps":{"alert":"hi"}})";
    return request;
  }

  PushService::Verdict evaluate(const PushRequest& request) const {
    return PushService::evaluate(request, device_, kNowPoint, kGeneratedId);
  }

  static void set(PushRequest& request, const std::string& name, const std::string& value) {
    for (auto& header : request.headers) {
      if (header.first == name) {
        header.second = value;
        return;
      }
    }
    request.headers.emplace_back(name, value);
  }
  static void remove(PushRequest& request, const std::string& name) {
    std::erase_if(request.headers, [&](const auto& header) { return header.first == name; });
  }

  TestProviderKey signer_;
  TestProviderKey stranger_;
  PushService::DeviceIdentity device_;
};

TEST_F(PushRequestTest, RefusesEachFaultWithTheServicesStatusAndReason) {
  using Edit = std::function<void(PushRequest&)>;
  struct Case {
    const char* name;
    Edit edit;
    int status;
    const char* reason;
  };
  const Case table[] = {
      {"GET", [](PushRequest& r) { r.method = "GET"; }, 405, "MethodNotAllowed"},
      {"PUT", [](PushRequest& r) { r.method = "PUT"; }, 405, "MethodNotAllowed"},
      {"other path", [](PushRequest& r) { r.path = "/3/devices/abc"; }, 404, "BadPath"},
      {"old version", [](PushRequest& r) { r.path = std::string("/2/device/") + kDeviceToken; },
       404, "BadPath"},
      {"root", [](PushRequest& r) { r.path = "/"; }, 404, "BadPath"},
      {"no token in path", [](PushRequest& r) { r.path = "/3/device/"; }, 400,
       "MissingDeviceToken"},
      {"no token or slash", [](PushRequest& r) { r.path = "/3/device"; }, 400,
       "MissingDeviceToken"},
      {"token not hex", [](PushRequest& r) { r.path = "/3/device/xyz"; }, 400, "BadDeviceToken"},
      {"token with query",
       [](PushRequest& r) { r.path = std::string("/3/device/") + kDeviceToken + "?a=b"; }, 400,
       "BadDeviceToken"},
      {"another device", [](PushRequest& r) { r.path = "/3/device/abcdef0123"; }, 400,
       "BadDeviceToken"},
      {"no authorization", [](PushRequest& r) { remove(r, "authorization"); }, 403,
       "MissingProviderToken"},
      {"bearer without token", [](PushRequest& r) { set(r, "authorization", "bearer "); }, 403,
       "MissingProviderToken"},
      {"another scheme", [](PushRequest& r) { set(r, "authorization", "basic abc"); }, 403,
       "MissingProviderToken"},
      {"token not a JWT", [](PushRequest& r) { set(r, "authorization", "bearer abc"); }, 403,
       "InvalidProviderToken"},
      {"token of another key",
       [this](PushRequest& r) {
         set(r, "authorization", "bearer " + stranger_.token(kKeyId, kTeamId, kNow));
       },
       403, "InvalidProviderToken"},
      {"token of another key id",
       [this](PushRequest& r) {
         set(r, "authorization", "bearer " + signer_.token("ZZZ", kTeamId, kNow));
       },
       403, "InvalidProviderToken"},
      {"token of another team",
       [this](PushRequest& r) {
         set(r, "authorization", "bearer " + signer_.token(kKeyId, "ZZZ", kNow));
       },
       403, "InvalidProviderToken"},
      {"stale token",
       [this](PushRequest& r) {
         set(r, "authorization", "bearer " + signer_.token(kKeyId, kTeamId, kNow - 3601));
       },
       403, "ExpiredProviderToken"},
      {"two tokens",
       [this](PushRequest& r) {
         r.headers.emplace_back("authorization", "bearer " + signer_.token(kKeyId, kTeamId, kNow));
       },
       400, "DuplicateHeaders"},
      {"two topics", [](PushRequest& r) { r.headers.emplace_back("apns-topic", kTopic); }, 400,
       "DuplicateHeaders"},
      {"bad apns-id", [](PushRequest& r) { set(r, "apns-id", "not-a-uuid"); }, 400, "BadMessageId"},
      {"apns-id without dashes",
       [](PushRequest& r) { set(r, "apns-id", "123e4567e89b12d3a4564266554400a0"); }, 400,
       "BadMessageId"},
      {"unknown push type", [](PushRequest& r) { set(r, "apns-push-type", "banner"); }, 400,
       "InvalidPushType"},
      {"push type in capitals", [](PushRequest& r) { set(r, "apns-push-type", "Alert"); }, 400,
       "InvalidPushType"},
      {"no topic", [](PushRequest& r) { remove(r, "apns-topic"); }, 400, "MissingTopic"},
      {"empty topic", [](PushRequest& r) { set(r, "apns-topic", ""); }, 400, "MissingTopic"},
      {"another app's topic", [](PushRequest& r) { set(r, "apns-topic", "com.example.other"); },
       400, "DeviceTokenNotForTopic"},
      {"topic with a prefix of ours", [](PushRequest& r) { set(r, "apns-topic", "com.example"); },
       400, "DeviceTokenNotForTopic"},
      {"topic that only starts with ours",
       [](PushRequest& r) { set(r, "apns-topic", std::string(kTopic) + "x"); }, 400,
       "DeviceTokenNotForTopic"},
      {"topic with ours and a suffix of no push type",
       [](PushRequest& r) { set(r, "apns-topic", std::string(kTopic) + ".watch"); }, 400,
       "DeviceTokenNotForTopic"},
      {"voip topic for an alert",
       [](PushRequest& r) { set(r, "apns-topic", std::string(kTopic) + ".voip"); }, 400,
       "TopicDisallowed"},
      {"voip push to the app topic", [](PushRequest& r) { set(r, "apns-push-type", "voip"); }, 400,
       "TopicDisallowed"},
      {"mdm push", [](PushRequest& r) { set(r, "apns-push-type", "mdm"); }, 400, "TopicDisallowed"},
      {"priority 7", [](PushRequest& r) { set(r, "apns-priority", "7"); }, 400, "BadPriority"},
      {"priority text", [](PushRequest& r) { set(r, "apns-priority", "high"); }, 400,
       "BadPriority"},
      {"priority 010", [](PushRequest& r) { set(r, "apns-priority", "010"); }, 400, "BadPriority"},
      {"urgent background push",
       [](PushRequest& r) {
         set(r, "apns-push-type", "background");
         set(r, "apns-priority", "10");
       },
       400, "BadPriority"},
      {"expiration text", [](PushRequest& r) { set(r, "apns-expiration", "tomorrow"); }, 400,
       "BadExpirationDate"},
      {"expiration negative", [](PushRequest& r) { set(r, "apns-expiration", "-1"); }, 400,
       "BadExpirationDate"},
      {"expiration empty", [](PushRequest& r) { set(r, "apns-expiration", ""); }, 400,
       "BadExpirationDate"},
      {"expiration overflowing",
       [](PushRequest& r) { set(r, "apns-expiration", "99999999999999999999"); }, 400,
       "BadExpirationDate"},
      {"collapse id of 65 bytes",
       [](PushRequest& r) { set(r, "apns-collapse-id", std::string(65, 'c')); }, 400,
       "BadCollapseId"},
      {"empty body", [](PushRequest& r) { r.body.clear(); }, 400, "PayloadEmpty"},
      {"body not JSON", [](PushRequest& r) { r.body = "hello"; }, 400, "PayloadEmpty"},
      {"body a JSON array", [](PushRequest& r) { r.body = "[1,2]"; }, 400, "PayloadEmpty"},
      {"body with trailing bytes", [](PushRequest& r) { r.body = "{} {}"; }, 400, "PayloadEmpty"},
      {"body of 4097 bytes", [](PushRequest& r) { r.body = std::string(4097, ' '); }, 413,
       "PayloadTooLarge"},
  };
  for (const Case& row : table) {
    PushRequest request = goodRequest();
    row.edit(request);
    const PushService::Verdict verdict = evaluate(request);
    const Refusal* refusal = std::get_if<Refusal>(&verdict);
    ASSERT_NE(refusal, nullptr) << row.name;
    EXPECT_EQ(refusal->status, row.status) << row.name;
    EXPECT_EQ(refusal->reason, row.reason) << row.name;
    EXPECT_EQ(refusal->apnsId, kGeneratedId) << row.name;
    EXPECT_EQ(PushService::refusalBody(*refusal),
              std::string(R"({"reason":")") + row.reason + R"("})")
        << row.name;
  }
}

// Who is asking is settled before anything asked is looked at: a request
// without a valid token learns nothing of the device, topic or payload.
TEST_F(PushRequestTest, RefusesAnUnknownProviderBeforeLookingAtWhatItAsks) {
  const auto unauthenticated = [this](PushRequest& r) {
    set(r, "authorization", "bearer " + stranger_.token(kKeyId, kTeamId, kNow));
  };
  using Edit = std::function<void(PushRequest&)>;
  const Edit faults[] = {
      [](PushRequest& r) { r.path = "/3/device/abcdef0123"; },
      [](PushRequest& r) { r.path = "/3/device/"; },
      [](PushRequest& r) { set(r, "apns-topic", "com.example.other"); },
      [](PushRequest& r) { set(r, "apns-id", "42"); },
      [](PushRequest& r) { set(r, "apns-push-type", "banner"); },
      [](PushRequest& r) { r.body.clear(); },
  };
  for (const Edit& fault : faults) {
    PushRequest request = goodRequest();
    fault(request);
    const PushService::Verdict known = evaluate(request);
    ASSERT_TRUE(std::holds_alternative<Refusal>(known));
    EXPECT_EQ(std::get<Refusal>(known).status, 400);
    EXPECT_TRUE(std::get<Refusal>(known).authenticated);
    unauthenticated(request);
    const PushService::Verdict stranger = evaluate(request);
    ASSERT_TRUE(std::holds_alternative<Refusal>(stranger));
    EXPECT_EQ(std::get<Refusal>(stranger).reason, "InvalidProviderToken")
        << std::get<Refusal>(known).reason;
    EXPECT_FALSE(std::get<Refusal>(stranger).authenticated);
  }
}

TEST_F(PushRequestTest, AnswersTooManyProviderTokenUpdatesToATokenChangedTooSoon) {
  ProviderToken::UpdateLimit updates;
  PushRequest first = goodRequest();
  PushRequest second = goodRequest();
  set(second, "authorization", "bearer " + signer_.token(kKeyId, kTeamId, kNow - 30));
  EXPECT_TRUE(std::holds_alternative<AcceptedPush>(
      PushService::evaluate(first, device_, kNowPoint, kGeneratedId, &updates)));
  const PushService::Verdict tooSoon =
      PushService::evaluate(second, device_, kNowPoint, kGeneratedId, &updates);
  ASSERT_TRUE(std::holds_alternative<Refusal>(tooSoon));
  EXPECT_EQ(std::get<Refusal>(tooSoon).status, 429);
  EXPECT_EQ(std::get<Refusal>(tooSoon).reason, "TooManyProviderTokenUpdates");
  // The token in use still serves; a stranger's token is no update at all.
  EXPECT_TRUE(std::holds_alternative<AcceptedPush>(
      PushService::evaluate(first, device_, kNowPoint, kGeneratedId, &updates)));
  set(second, "authorization", "bearer " + stranger_.token(kKeyId, kTeamId, kNow - 30));
  EXPECT_EQ(
      std::get<Refusal>(PushService::evaluate(second, device_, kNowPoint, kGeneratedId, &updates))
          .reason,
      "InvalidProviderToken");
}

TEST_F(PushRequestTest, DescribesHowAPushWasSent) {
  AcceptedPush push;
  push.pushType = PushType::kBackground;
  push.priority = 5;
  EXPECT_EQ(PushService::describeDelivery(push),
            JSONValue::parse(R"({"pushType":"background","priority":5})"));
  push.expiration = 0;
  push.collapseId = "score";
  push.replaces = kRequestId;
  EXPECT_EQ(PushService::describeDelivery(push),
            JSONValue::parse(std::string(R"({"pushType":"background","priority":5,)") +
                             R"("expiration":0,"collapseId":"score","replaces":")" + kRequestId +
                             R"("})"));
}

TEST_F(PushRequestTest, AcceptsAGoodPushWithItsDefaults) {
  const PushService::Verdict verdict = evaluate(goodRequest());
  const AcceptedPush* push = std::get_if<AcceptedPush>(&verdict);
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->apnsId, kGeneratedId);
  EXPECT_EQ(push->pushType, PushType::kAlert);
  EXPECT_EQ(push->priority, 10);
  EXPECT_EQ(push->expiration, std::nullopt);
  EXPECT_EQ(push->collapseId, std::nullopt);
  EXPECT_EQ(push->topic, kTopic);
  EXPECT_EQ(push->payload, JSONValue::parse(R"({"aps":{"alert":"hi"}})"));
}

// Each valid value of a header, and what the push is then sent with.
TEST_F(PushRequestTest, TakesEachValidValueOfAHeader) {
  struct Case {
    const char* name;
    const char* value;
    int priority;
    std::optional<std::string> collapseId;
  };
  const Case table[] = {
      {"apns-priority", "10", 10, std::nullopt},
      {"apns-priority", "5", 5, std::nullopt},
      {"apns-priority", "1", 1, std::nullopt},
      {"apns-collapse-id", "score", 10, "score"},
      // An empty collapse id collapses nothing: it is no collapse id.
      {"apns-collapse-id", "", 10, std::nullopt},
  };
  for (const Case& row : table) {
    PushRequest request = goodRequest();
    set(request, row.name, row.value);
    const PushService::Verdict verdict = evaluate(request);
    const AcceptedPush* push = std::get_if<AcceptedPush>(&verdict);
    ASSERT_NE(push, nullptr) << row.name << ": '" << row.value << "' "
                             << std::get<Refusal>(verdict).reason;
    EXPECT_EQ(push->priority, row.priority) << row.name << ": '" << row.value << "'";
    EXPECT_EQ(push->collapseId, row.collapseId) << row.name << ": '" << row.value << "'";
  }
}

TEST_F(PushRequestTest, TakesEveryHeaderAsGiven) {
  PushRequest request = goodRequest();
  // Device tokens are hexadecimal whatever their case; the apns-id is echoed as sent.
  for (char& c : request.path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  request.path.replace(0, 10, "/3/device/");
  set(request, "apns-id", kRequestId);
  set(request, "apns-priority", "5");
  set(request, "apns-expiration", "1700003600");
  set(request, "apns-collapse-id", std::string(64, 'c'));
  set(request, "authorization", "Bearer " + signer_.token(kKeyId, kTeamId, kNow));
  request.headers.emplace_back("x-unrelated", "1");
  const PushService::Verdict verdict = evaluate(request);
  const AcceptedPush* push = std::get_if<AcceptedPush>(&verdict);
  ASSERT_NE(push, nullptr) << std::get<Refusal>(verdict).reason;
  EXPECT_EQ(push->apnsId, kRequestId);
  EXPECT_EQ(push->priority, 5);
  EXPECT_EQ(push->expiration, 1700003600);
  EXPECT_EQ(push->collapseId, std::string(64, 'c'));
}

TEST_F(PushRequestTest, EchoesAWellFormedApnsIdInARefusal) {
  PushRequest request = goodRequest();
  set(request, "apns-id", kRequestId);
  request.body.clear();
  const PushService::Verdict verdict = evaluate(request);
  ASSERT_TRUE(std::holds_alternative<Refusal>(verdict));
  EXPECT_EQ(std::get<Refusal>(verdict).apnsId, kRequestId);
}

TEST_F(PushRequestTest, EachPushTypeWantsItsOwnTopicAndPayloadLimit) {
  struct Case {
    const char* type;
    std::string topicSuffix;
    PushType expected;
    int defaultPriority;
    std::size_t payloadLimit;
  };
  const Case table[] = {
      {"alert", "", PushType::kAlert, 10, 4096},
      {"background", "", PushType::kBackground, 5, 4096},
      {"location", ".location-query", PushType::kLocation, 10, 4096},
      {"voip", ".voip", PushType::kVoIP, 10, 5120},
      {"complication", ".complication", PushType::kComplication, 10, 4096},
      {"fileprovider", ".pushkit.fileprovider", PushType::kFileProvider, 10, 4096},
      {"liveactivity", ".push-type.liveactivity", PushType::kLiveActivity, 10, 4096},
      {"pushtotalk", ".voip-ptt", PushType::kPushToTalk, 10, 4096},
  };
  for (const Case& row : table) {
    PushRequest request = goodRequest();
    set(request, "apns-push-type", row.type);
    set(request, "apns-topic", kTopic + row.topicSuffix);
    // A JSON object of exactly the limit, and one byte more.
    request.body = R"({"a":")" + std::string(row.payloadLimit - 8, 'x') + R"("})";
    ASSERT_EQ(request.body.size(), row.payloadLimit);
    PushService::Verdict verdict = evaluate(request);
    const AcceptedPush* push = std::get_if<AcceptedPush>(&verdict);
    ASSERT_NE(push, nullptr) << row.type << ": " << std::get<Refusal>(verdict).reason;
    EXPECT_EQ(push->pushType, row.expected) << row.type;
    EXPECT_EQ(PushService::pushTypeName(push->pushType), row.type);
    EXPECT_EQ(push->priority, row.defaultPriority) << row.type;

    request.body.insert(1, " ");
    verdict = evaluate(request);
    ASSERT_TRUE(std::holds_alternative<Refusal>(verdict)) << row.type;
    EXPECT_EQ(std::get<Refusal>(verdict).status, 413) << row.type;
  }
}

TEST(PushRequestIds, MakesDistinctVersion4UUIDs) {
  const std::string first = PushService::makeApnsId();
  const std::string second = PushService::makeApnsId();
  EXPECT_TRUE(PushService::isUUID(first)) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(first[14], '4');
  EXPECT_NE(std::string("89AB").find(first[19]), std::string::npos) << first;
}

}  // namespace
