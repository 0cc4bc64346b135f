/*
 * Exercises the push-service request check end to end: a request goes into PushService::evaluate
 * with a device identity, a fixed clock and a fallback id, and comes back as a Verdict holding
 * either an AcceptedPush or a Refusal. Most tests start from one request known to be good and
 * change a single thing, so a differing verdict can be laid to that change. Tables hold the many
 * small cases, and the loops over them make a new request for every row. The token update limit is
 * the one piece of state carried between calls, and only the test that passes it in has any.
 * Provider tokens are signed on the spot, either by the key the device is configured with or by an
 * unrelated one.
 */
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

// In UTC this is 2023-11-14T22:13:20. The times spelled out in expected details are worked out
// from it, so changing it means changing those strings too: kNow - 3601 gives 21:13:19, for
// instance.
constexpr std::int64_t kNow = 1'700'000'000;
const std::chrono::system_clock::time_point kNowPoint{std::chrono::seconds(kNow)};
// 64 hexadecimal digits. Expected details quote its start, "5d41", and one row quotes it whole, so
// those strings must follow if it changes.
constexpr char kDeviceToken[] = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";
constexpr char kTopic[] = "com.example.ravelwick";
constexpr char kKeyId[] = "ABC123DEFG";
constexpr char kTeamId[] = "DEF123GHIJ";
// Handed to evaluate as the id to use when the request brings no well-formed apns-id of its own.
// Being fixed, it lets a test tell a fallback id from an echoed one.
constexpr char kGeneratedId[] = "00000000-0000-4000-8000-000000000000";
// The id a request itself carries; it differs from kGeneratedId so that an echo cannot be mistaken
// for the fallback.
constexpr char kRequestId[] = "123e4567-e89b-12d3-a456-4266554400a0";

// Holds two key pairs and the device they are judged against. The device is configured with
// signer_'s public key, key id and team id, so signer_ issues tokens that verify and stranger_
// issues ones that do not, even with the same ids in them.
class PushRequestTest : public testing::Test {
 protected:
  // Reads signer_'s public key file while building device_, which works only because signer_ is
  // already constructed by then.
  PushRequestTest()
      : device_{kDeviceToken, kTopic, *ProviderKey::fromPEMFile(signer_.publicKeyFile()), kKeyId,
                kTeamId} {}

  // The baseline that evaluate accepts. Its token was issued 60 seconds before kNow, and it leaves
  // out apns-id, priority, expiration and collapse id, so their defaults apply until a test sets
  // them.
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

  // Passes no update limit, so tests going through here can use tokens with different issue times
  // without one call affecting the next.
  PushService::Verdict evaluate(const PushRequest& request) const {
    return PushService::evaluate(request, device_, kNowPoint, kGeneratedId);
  }

  // Overwrites the first field of that name, or appends one if there is none, so it never creates
  // a duplicate. A test that wants a field twice has to append to headers directly. Names are
  // compared exactly, case included.
  static void set(PushRequest& request, const std::string& name, const std::string& value) {
    for (auto& header : request.headers) {
      if (header.first == name) {
        header.second = value;
        return;
      }
    }
    request.headers.emplace_back(name, value);
  }
  // Drops every field of that name, and does nothing if there is none.
  static void remove(PushRequest& request, const std::string& name) {
    std::erase_if(request.headers, [&](const auto& header) { return header.first == name; });
  }

  // Must stay declared before device_: members are constructed in declaration order, and device_'s
  // initializer reads this key's file.
  TestProviderKey signer_;
  TestProviderKey stranger_;
  PushService::DeviceIdentity device_;
};

// Each row breaks a good request in one respect and names the status, reason and part of the
// detail expected back. On top of that, every refusal must carry the fallback id, a body with
// nothing but the reason, and a detail free of control bytes and of the token.
TEST_F(PushRequestTest, RefusesEachFaultWithTheServicesStatusAndReason) {
  using Edit = std::function<void(PushRequest&)>;
  // The edit is a std::function rather than a plain function pointer because some rows capture the
  // fixture to sign tokens.
  struct Case {
    // Only labels the row in failure messages.
    const char* name;
    Edit edit;
    int status;
    const char* reason;
    // What the detail says did not match, and how to recover.
    const char* inDetail;
  };
  // A row should have a single fault wherever it can, because a request with several is answered
  // for whichever is checked first. The last row relies on that order: 4097 spaces are not JSON
  // either, yet the answer is 413 PayloadTooLarge and not PayloadEmpty, so size is judged before
  // the body is parsed. The 301 bytes of the overlong path are its slash plus 300 letters.
  const Case table[] = {
      {"GET", [](PushRequest& r) { r.method = "GET"; }, 405, "MethodNotAllowed",
       "the method is \"GET\", not POST: send the push as a POST"},
      {"PUT", [](PushRequest& r) { r.method = "PUT"; }, 405, "MethodNotAllowed", "\"PUT\""},
      {"other path", [](PushRequest& r) { r.path = "/3/devices/abc"; }, 404, "BadPath",
       "the path \"/3/devices/abc\" is not /3/device/<device token>: post to /3/device/5d41"},
      {"old version", [](PushRequest& r) { r.path = std::string("/2/device/") + kDeviceToken; },
       404, "BadPath", "is not /3/device/<device token>"},
      {"root", [](PushRequest& r) { r.path = "/"; }, 404, "BadPath", "the path \"/\""},
      // What the request sent is repeated escaped and bounded, never raw.
      {"path with control bytes, long",
       [](PushRequest& r) { r.path = "/x\x1b[2J\n" + std::string(300, 'p'); }, 404, "BadPath",
       "the path \"/x\\u001b[2J\\npppp"},
      {"path far too long", [](PushRequest& r) { r.path = "/" + std::string(300, 'p'); }, 404,
       "BadPath", "pppp\"… (301 bytes) is not"},
      {"no token in path", [](PushRequest& r) { r.path = "/3/device/"; }, 400, "MissingDeviceToken",
       "names no device token: post to /3/device/5d41"},
      {"no token or slash", [](PushRequest& r) { r.path = "/3/device"; }, 400, "MissingDeviceToken",
       "the path \"/3/device\" names no device token"},
      {"token not hex", [](PushRequest& r) { r.path = "/3/device/xyz"; }, 400, "BadDeviceToken",
       "the device token \"xyz\" is not hexadecimal"},
      {"token with query",
       [](PushRequest& r) { r.path = std::string("/3/device/") + kDeviceToken + "?a=b"; }, 400,
       "BadDeviceToken", "?a=b\" is not hexadecimal"},
      {"another device", [](PushRequest& r) { r.path = "/3/device/abcdef0123"; }, 400,
       "BadDeviceToken",
       "the device token \"abcdef0123\" is not this device's, "
       "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592"},
      {"no authorization", [](PushRequest& r) { remove(r, "authorization"); }, 403,
       "MissingProviderToken",
       "the request has no authorization field: send \"authorization: bearer <provider token>\""},
      {"bearer without token", [](PushRequest& r) { set(r, "authorization", "bearer "); }, 403,
       "MissingProviderToken", "the authorization field is not \"bearer <token>\""},
      {"another scheme", [](PushRequest& r) { set(r, "authorization", "basic abc"); }, 403,
       "MissingProviderToken", "the authorization field is not"},
      {"token not a JWT", [](PushRequest& r) { set(r, "authorization", "bearer abc"); }, 403,
       "InvalidProviderToken", "the token is not a JWT: it has 1 segment"},
      {"token of another key",
       [this](PushRequest& r) {
         set(r, "authorization", "bearer " + stranger_.token(kKeyId, kTeamId, kNow));
       },
       403, "InvalidProviderToken", "signature does not verify with the configured provider key"},
      {"token of another key id",
       [this](PushRequest& r) {
         set(r, "authorization", "bearer " + signer_.token("ZZZ", kTeamId, kNow));
       },
       403, "InvalidProviderToken",
       "the token's header has kid \"ZZZ\", not the configured key id \"ABC123DEFG\""},
      {"token of another team",
       [this](PushRequest& r) {
         set(r, "authorization", "bearer " + signer_.token(kKeyId, "ZZZ", kNow));
       },
       403, "InvalidProviderToken",
       "the token's claims have iss \"ZZZ\", not the configured team id \"DEF123GHIJ\""},
      {"stale token",
       [this](PushRequest& r) {
         set(r, "authorization", "bearer " + signer_.token(kKeyId, kTeamId, kNow - 3601));
       },
       403, "ExpiredProviderToken", "the token was issued at 2023-11-14T21:13:19Z"},
      {"two tokens",
       [this](PushRequest& r) {
         // Appended directly, since set would replace the first token. Both tokens are valid on
         // their own, so the repetition is the only thing to refuse.
         r.headers.emplace_back("authorization", "bearer " + signer_.token(kKeyId, kTeamId, kNow));
       },
       400, "DuplicateHeaders", "the header field authorization comes 2 times: send it once"},
      {"two topics", [](PushRequest& r) { r.headers.emplace_back("apns-topic", kTopic); }, 400,
       "DuplicateHeaders", "the header field apns-topic comes 2 times"},
      {"bad apns-id", [](PushRequest& r) { set(r, "apns-id", "not-a-uuid"); }, 400, "BadMessageId",
       "apns-id \"not-a-uuid\" is not a UUID"},
      {"apns-id without dashes",
       [](PushRequest& r) { set(r, "apns-id", "123e4567e89b12d3a4564266554400a0"); }, 400,
       "BadMessageId", "is not a UUID (8-4-4-4-12 hexadecimal digits)"},
      {"unknown push type", [](PushRequest& r) { set(r, "apns-push-type", "banner"); }, 400,
       "InvalidPushType", "apns-push-type \"banner\" is none of alert, background, location, voip"},
      {"push type in capitals", [](PushRequest& r) { set(r, "apns-push-type", "Alert"); }, 400,
       "InvalidPushType", "in lower case"},
      {"no topic", [](PushRequest& r) { remove(r, "apns-topic"); }, 400, "MissingTopic",
       "the request has no apns-topic: send \"apns-topic: com.example.ravelwick\""},
      {"empty topic", [](PushRequest& r) { set(r, "apns-topic", ""); }, 400, "MissingTopic",
       "apns-topic is empty"},
      {"another app's topic", [](PushRequest& r) { set(r, "apns-topic", "com.example.other"); },
       400, "DeviceTokenNotForTopic",
       "apns-topic \"com.example.other\" is not this device's app, \"com.example.ravelwick\": send "
       "\"apns-topic: com.example.ravelwick\""},
      {"topic with a prefix of ours", [](PushRequest& r) { set(r, "apns-topic", "com.example"); },
       400, "DeviceTokenNotForTopic", "apns-topic \"com.example\" is not"},
      {"topic that only starts with ours",
       [](PushRequest& r) { set(r, "apns-topic", std::string(kTopic) + "x"); }, 400,
       "DeviceTokenNotForTopic", "\"com.example.ravelwickx\""},
      {"topic with ours and a suffix of no push type",
       [](PushRequest& r) { set(r, "apns-topic", std::string(kTopic) + ".watch"); }, 400,
       "DeviceTokenNotForTopic", "\"com.example.ravelwick.watch\""},
      {"voip topic for an alert",
       [](PushRequest& r) { set(r, "apns-topic", std::string(kTopic) + ".voip"); }, 400,
       "TopicDisallowed",
       "apns-topic \"com.example.ravelwick.voip\" is not the topic of alert pushes, "
       "\"com.example.ravelwick\""},
      {"voip push to the app topic", [](PushRequest& r) { set(r, "apns-push-type", "voip"); }, 400,
       "TopicDisallowed", "is not the topic of voip pushes, \"com.example.ravelwick.voip\""},
      {"mdm push", [](PushRequest& r) { set(r, "apns-push-type", "mdm"); }, 400, "TopicDisallowed",
       "the device takes no mdm push"},
      {"priority 7", [](PushRequest& r) { set(r, "apns-priority", "7"); }, 400, "BadPriority",
       "apns-priority \"7\" is not 10, 5 or 1"},
      {"priority text", [](PushRequest& r) { set(r, "apns-priority", "high"); }, 400, "BadPriority",
       "\"high\""},
      {"priority 010", [](PushRequest& r) { set(r, "apns-priority", "010"); }, 400, "BadPriority",
       "\"010\""},
      {"urgent background push",
       [](PushRequest& r) {
         set(r, "apns-push-type", "background");
         set(r, "apns-priority", "10");
       },
       400, "BadPriority", "a background push may not ask for apns-priority 10: send 5 or 1"},
      {"expiration text", [](PushRequest& r) { set(r, "apns-expiration", "tomorrow"); }, 400,
       "BadExpirationDate", "apns-expiration \"tomorrow\" is not whole seconds since the epoch"},
      {"expiration negative", [](PushRequest& r) { set(r, "apns-expiration", "-1"); }, 400,
       "BadExpirationDate", "\"-1\""},
      {"expiration empty", [](PushRequest& r) { set(r, "apns-expiration", ""); }, 400,
       "BadExpirationDate", "apns-expiration \"\""},
      {"expiration overflowing",
       [](PushRequest& r) { set(r, "apns-expiration", "99999999999999999999"); }, 400,
       "BadExpirationDate", "\"99999999999999999999\""},
      {"collapse id of 65 bytes",
       [](PushRequest& r) { set(r, "apns-collapse-id", std::string(65, 'c')); }, 400,
       "BadCollapseId", "apns-collapse-id is 65 bytes, more than 64: send a shorter one"},
      {"empty body", [](PushRequest& r) { r.body.clear(); }, 400, "PayloadEmpty",
       "the body is empty"},
      {"body not JSON", [](PushRequest& r) { r.body = "hello"; }, 400, "PayloadEmpty",
       "the body is not JSON"},
      {"body a JSON array", [](PushRequest& r) { r.body = "[1,2]"; }, 400, "PayloadEmpty",
       "the body is JSON but not an object"},
      {"body with trailing bytes", [](PushRequest& r) { r.body = "{} {}"; }, 400, "PayloadEmpty",
       "the body is not JSON"},
      {"body of 4097 bytes", [](PushRequest& r) { r.body = std::string(4097, ' '); }, 413,
       "PayloadTooLarge",
       "the body is more than 4096 bytes, the most alert pushes carry: send at most 4096 bytes"},
  };
  for (const Case& row : table) {
    // A fresh copy for each row, so that one row's edit does not leak into the next.
    PushRequest request = goodRequest();
    row.edit(request);
    const PushService::Verdict verdict = evaluate(request);
    // Null when the push was accepted. The ASSERT after it ends the test there, before the pointer
    // is used.
    const Refusal* refusal = std::get_if<Refusal>(&verdict);
    ASSERT_NE(refusal, nullptr) << row.name;
    EXPECT_EQ(refusal->status, row.status) << row.name;
    EXPECT_EQ(refusal->reason, row.reason) << row.name;
    // No row sets a well-formed apns-id, so the fallback is expected throughout, including in the
    // rows whose apns-id is malformed.
    EXPECT_EQ(refusal->apnsId, kGeneratedId) << row.name;
    // The body is compared whole: it holds the reason alone, and the longer detail must not appear
    // in it.
    EXPECT_EQ(PushService::refusalBody(*refusal),
              std::string(R"({"reason":")") + row.reason + R"("})")
        << row.name;
    // Looks for a fragment, so a row can pin down just the words that matter to it; the full
    // detail is printed when the fragment is absent.
    EXPECT_NE(refusal->detail.find(row.inDetail), std::string::npos)
        << row.name << ": " << row.inDetail << " in\n"
        << refusal->detail;
    // Escape, carriage return and line feed. The path row with control bytes puts this to the
    // test, as its raw path contains two of them.
    EXPECT_EQ(refusal->detail.find_first_of("\x1b\r\n"), std::string::npos) << row.name;
    // Nothing of the token: neither the whole field nor the signature.
    for (const auto& [name, value] : request.headers) {
      // Short values such as "bearer " have no real token to look for. Without this skip,
      // substr(7) of that one would be the empty string, which find reports in any detail, and the
      // check would fail for nothing.
      if (name != "authorization" || value.size() < 16) continue;
      // Seven is the length of "bearer ", so this searches for the token without its scheme.
      EXPECT_EQ(refusal->detail.find(value.substr(7)), std::string::npos) << row.name;
      // The signature is the last of a JWT's dot-separated segments, hence everything after the
      // final dot.
      EXPECT_EQ(refusal->detail.find(value.substr(value.rfind('.') + 1)), std::string::npos)
          << row.name;
    }
  }
}

// Who is asking is settled before anything asked is looked at: a request
// without a valid token learns nothing of the device, topic or payload.
TEST_F(PushRequestTest, RefusesAnUnknownProviderBeforeLookingAtWhatItAsks) {
  // Keeps the configured key id and team id in the token, so it is the signature alone that gives
  // the stranger away.
  const auto unauthenticated = [this](PushRequest& r) {
    set(r, "authorization", "bearer " + stranger_.token(kKeyId, kTeamId, kNow));
  };
  using Edit = std::function<void(PushRequest&)>;
  // Faults that a known provider is told about with a 400. They span the path, topic, id, push
  // type and body, to show that none of those is reported ahead of the token.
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
    // First the faulty request with a valid token, which proves that the fault is real and would
    // be named to a known provider.
    const PushService::Verdict known = evaluate(request);
    ASSERT_TRUE(std::holds_alternative<Refusal>(known));
    EXPECT_EQ(std::get<Refusal>(known).status, 400);
    EXPECT_TRUE(std::get<Refusal>(known).authenticated);
    // The same request, fault included, now with the stranger's token; any change in the answer
    // comes from the token.
    unauthenticated(request);
    const PushService::Verdict stranger = evaluate(request);
    ASSERT_TRUE(std::holds_alternative<Refusal>(stranger));
    // On failure, prints the reason the known provider got, which tells the rows apart.
    EXPECT_EQ(std::get<Refusal>(stranger).reason, "InvalidProviderToken")
        << std::get<Refusal>(known).reason;
    EXPECT_FALSE(std::get<Refusal>(stranger).authenticated);
  }
}

// A second valid token issued 30 seconds after the one in use is refused with 429. The detail
// gives 22:32:20 as the time from which a new token is taken at once, 20 minutes after the first
// token's 22:12:20.
TEST_F(PushRequestTest, AnswersTooManyProviderTokenUpdatesToATokenChangedTooSoon) {
  // Remembers the token in use from one evaluate call to the next, so the order of the calls below
  // matters.
  ProviderToken::UpdateLimit updates;
  PushRequest first = goodRequest();
  PushRequest second = goodRequest();
  set(second, "authorization", "bearer " + signer_.token(kKeyId, kTeamId, kNow - 30));
  // Makes the first token the one in use; without this call the second would have nothing to be
  // too soon after.
  EXPECT_TRUE(std::holds_alternative<AcceptedPush>(
      PushService::evaluate(first, device_, kNowPoint, kGeneratedId, &updates)));
  const PushService::Verdict tooSoon =
      PushService::evaluate(second, device_, kNowPoint, kGeneratedId, &updates);
  ASSERT_TRUE(std::holds_alternative<Refusal>(tooSoon));
  EXPECT_EQ(std::get<Refusal>(tooSoon).status, 429);
  EXPECT_EQ(std::get<Refusal>(tooSoon).reason, "TooManyProviderTokenUpdates");
  EXPECT_NE(std::get<Refusal>(tooSoon).detail.find(
                "the token in use was issued at 2023-11-14T22:12:20Z, this one at "
                "2023-11-14T22:12:50Z, only 30 s after it; a token issued from "
                "2023-11-14T22:32:20Z on is taken at once"),
            std::string::npos)
      << std::get<Refusal>(tooSoon).detail;
  // The token in use still serves; a stranger's token is no update at all.
  EXPECT_TRUE(std::holds_alternative<AcceptedPush>(
      PushService::evaluate(first, device_, kNowPoint, kGeneratedId, &updates)));
  set(second, "authorization", "bearer " + stranger_.token(kKeyId, kTeamId, kNow - 30));
  // The stranger's token has the same issue time as the one just refused with 429, but its answer
  // is InvalidProviderToken, so the signature is judged before the update limit. std::get would
  // throw here if the push were accepted.
  EXPECT_EQ(
      std::get<Refusal>(PushService::evaluate(second, device_, kNowPoint, kGeneratedId, &updates))
          .reason,
      "InvalidProviderToken");
}

// Works on a push filled in by hand, without evaluate. Fields that are not set are left out of the
// description instead of being written as null.
TEST_F(PushRequestTest, DescribesHowAPushWasSent) {
  AcceptedPush push;
  push.pushType = PushType::background;
  push.priority = 5;
  EXPECT_EQ(PushService::describeDelivery(push),
            JSONValue::parse(R"({"pushType":"background","priority":5})"));
  // Zero is a real value and has to show up as "expiration":0, so presence must depend on whether
  // the field is set and not on whether it is nonzero.
  push.expiration = 0;
  push.collapseId = "score";
  push.replaces = kRequestId;
  EXPECT_EQ(PushService::describeDelivery(push),
            JSONValue::parse(std::string(R"({"pushType":"background","priority":5,)") +
                             R"("expiration":0,"collapseId":"score","replaces":")" + kRequestId +
                             R"("})"));
}

// Pins what evaluate fills in when the optional headers are absent: priority 10 for an alert, the
// fallback id, and an expiration and collapse id that stay unset rather than becoming zero or
// empty.
TEST_F(PushRequestTest, AcceptsAGoodPushWithItsDefaults) {
  const PushService::Verdict verdict = evaluate(goodRequest());
  const AcceptedPush* push = std::get_if<AcceptedPush>(&verdict);
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->apnsId, kGeneratedId);
  EXPECT_EQ(push->pushType, PushType::alert);
  EXPECT_EQ(push->priority, 10);
  EXPECT_EQ(push->expiration, std::nullopt);
  EXPECT_EQ(push->collapseId, std::nullopt);
  EXPECT_EQ(push->topic, kTopic);
  EXPECT_EQ(push->payload, JSONValue::parse(R"({"aps":{"alert":"hi"}})"));
}

// Each valid value of a header, and what the push is then sent with.
TEST_F(PushRequestTest, TakesEachValidValueOfAHeader) {
  struct Case {
    // The header field to set, not a label for the row.
    const char* name;
    const char* value;
    // What the push should end up with whichever header the row sets; the collapse id rows expect
    // the alert default, 10.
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
    // The streamed message is evaluated only when the assertion fails, which is when the verdict
    // does hold a Refusal; otherwise std::get would throw.
    ASSERT_NE(push, nullptr) << row.name << ": '" << row.value << "' "
                             << std::get<Refusal>(verdict).reason;
    EXPECT_EQ(push->priority, row.priority) << row.name << ": '" << row.value << "'";
    EXPECT_EQ(push->collapseId, row.collapseId) << row.name << ": '" << row.value << "'";
  }
}

// Sets the optional headers together, at the edges of what is taken: a token issued at kNow
// itself, a collapse id of 64 bytes where 65 are refused, an expiration one hour after kNow, and
// the scheme written "Bearer".
TEST_F(PushRequestTest, TakesEveryHeaderAsGiven) {
  PushRequest request = goodRequest();
  // Device tokens are hexadecimal whatever their case; the apns-id is echoed as sent.
  for (char& c : request.path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing the whole path also turned its prefix into "/3/DEVICE/". These 10 characters are
  // put back so that only the device token differs in case.
  request.path.replace(0, 10, "/3/device/");
  set(request, "apns-id", kRequestId);
  set(request, "apns-priority", "5");
  set(request, "apns-expiration", "1700003600");
  set(request, "apns-collapse-id", std::string(64, 'c'));
  set(request, "authorization", "Bearer " + signer_.token(kKeyId, kTeamId, kNow));
  // A field the service does not know must not cause a refusal.
  request.headers.emplace_back("x-unrelated", "1");
  const PushService::Verdict verdict = evaluate(request);
  const AcceptedPush* push = std::get_if<AcceptedPush>(&verdict);
  ASSERT_NE(push, nullptr) << std::get<Refusal>(verdict).reason;
  EXPECT_EQ(push->apnsId, kRequestId);
  EXPECT_EQ(push->priority, 5);
  EXPECT_EQ(push->expiration, 1700003600);
  EXPECT_EQ(push->collapseId, std::string(64, 'c'));
}

// The counterpart of the refusal table, where the fallback id is expected: a well-formed apns-id
// comes back even when the push is refused.
TEST_F(PushRequestTest, EchoesAWellFormedApnsIdInARefusal) {
  PushRequest request = goodRequest();
  set(request, "apns-id", kRequestId);
  // An empty body gives a refusal that has nothing to do with the id.
  request.body.clear();
  const PushService::Verdict verdict = evaluate(request);
  ASSERT_TRUE(std::holds_alternative<Refusal>(verdict));
  EXPECT_EQ(std::get<Refusal>(verdict).apnsId, kRequestId);
}

// Runs each type twice, with a body exactly at its limit and then one byte over, so a limit that
// is off by one either way fails.
TEST_F(PushRequestTest, EachPushTypeWantsItsOwnTopicAndPayloadLimit) {
  struct Case {
    const char* type;
    // Appended to kTopic to form the topic the type wants: ".voip" gives
    // "com.example.ravelwick.voip", while an empty suffix means the app's own topic.
    std::string topicSuffix;
    PushType expected;
    // Applies because the request sends no apns-priority. Background is the odd one out with 5.
    int defaultPriority;
    std::size_t payloadLimit;
  };
  const Case table[] = {
      {"alert", "", PushType::alert, 10, 4096},
      {"background", "", PushType::background, 5, 4096},
      {"location", ".location-query", PushType::location, 10, 4096},
      {"voip", ".voip", PushType::voip, 10, 5120},
      {"complication", ".complication", PushType::complication, 10, 4096},
      {"fileprovider", ".pushkit.fileprovider", PushType::fileProvider, 10, 4096},
      {"liveactivity", ".push-type.liveactivity", PushType::liveActivity, 10, 4096},
      {"pushtotalk", ".voip-ptt", PushType::pushToTalk, 10, 4096},
  };
  for (const Case& row : table) {
    PushRequest request = goodRequest();
    set(request, "apns-push-type", row.type);
    set(request, "apns-topic", kTopic + row.topicSuffix);
    // A JSON object of exactly the limit, and one byte more.
    request.body = R"({"a":")" + std::string(row.payloadLimit - 8, 'x') + R"("})";
    // Guards the arithmetic above: {"a":" and "} take 8 bytes, so a limit of 4096 leaves 4088
    // letters.
    ASSERT_EQ(request.body.size(), row.payloadLimit);
    // Not const, because the larger body's verdict is assigned to it further down. push points
    // into it and must not be used after that.
    PushService::Verdict verdict = evaluate(request);
    const AcceptedPush* push = std::get_if<AcceptedPush>(&verdict);
    ASSERT_NE(push, nullptr) << row.type << ": " << std::get<Refusal>(verdict).reason;
    EXPECT_EQ(push->pushType, row.expected) << row.type;
    // Checks the mapping in the other direction, from the parsed type back to the header's
    // spelling.
    EXPECT_EQ(PushService::pushTypeName(push->pushType), row.type);
    EXPECT_EQ(push->priority, row.defaultPriority) << row.type;

    // A space just after the opening brace keeps the body valid JSON, so its size is the only
    // fault: 4097 bytes against 4096, or 5121 against 5120 for voip.
    request.body.insert(1, " ");
    verdict = evaluate(request);
    ASSERT_TRUE(std::holds_alternative<Refusal>(verdict)) << row.type;
    EXPECT_EQ(std::get<Refusal>(verdict).status, 413) << row.type;
  }
}

// Checks the shape of generated ids by position, without the fixture since no key or device is
// involved.
TEST(PushRequestIds, MakesDistinctVersion4UUIDs) {
  const std::string first = PushService::makeApnsId();
  const std::string second = PushService::makeApnsId();
  EXPECT_TRUE(PushService::isUUID(first)) << first;
  EXPECT_NE(first, second);
  // Index 14 opens the third group, after 8 digits, a dash, 4 digits and a dash. That digit is the
  // UUID's version.
  EXPECT_EQ(first[14], '4');
  // Index 19 opens the fourth group. Its top two bits are the variant, binary 10, which leaves 8,
  // 9, A or B; the letters are expected in upper case.
  EXPECT_NE(std::string("89AB").find(first[19]), std::string::npos) << first;
}

}  // namespace
