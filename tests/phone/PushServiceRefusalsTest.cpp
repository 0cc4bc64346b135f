// The phone's word on each request the push service refuses, from outside
// (the fixture: tests/phone/PushServicePhone.h): with --verbose a line per
// refusal saying what did not match, and the summary's count by reason;
// nothing of any token on standard error.

#include "tests/phone/PushServicePhone.h"

namespace {

using namespace push_service_test;

// With --verbose, each refused request is said as it is refused: its
// status, reason and what did not match, naming the token's kid and iss and
// the configured ones, or the issue times of two tokens; the summary counts
// the refusals by reason. Nothing of any token reaches standard error.
class PushServiceEndToEndVerboseTest : public PushServiceEndToEndTest {
 protected:
  void SetUp() override {
    verbose_ = true;
    startPhone();
  }
};

TEST_F(PushServiceEndToEndVerboseTest, EachRefusalIsSaidWithWhatDidNotMatchAndCounted) {
  TestProviderKey stranger;
  const std::string plain = R"({"aps":{"alert":"plain"}})";
  // The token in use, ten minutes old: every row sends it but for those
  // that send another.
  const std::string inUse = key_.token(kKeyId, kTeamId, issuedAt_ - 600);
  const auto withToken = [this](const std::string& token, const std::string& payload) {
    Request request = alert(payload);
    request.headers[0] = "authorization: bearer " + token;
    return request;
  };
  const auto alertInUse = [&](const std::string& payload) { return withToken(inUse, payload); };
  struct Row {
    const char* name;
    Request request;
    long status;
    const char* reason;
    const char* inLine;
  };
  std::vector<Row> rows = {
      {"another app's topic", alertInUse(plain), 400, "DeviceTokenNotForTopic",
       R"(apns-topic "com.example.other" is not this device's app, "com.example.ravelwick": )"
       R"(send "apns-topic: com.example.ravelwick")"},
      {"another key id", withToken(key_.token("OTHERKEY01", kTeamId, issuedAt_), plain), 403,
       "InvalidProviderToken",
       R"(the token's header has kid "OTHERKEY01", not the configured key id "ABC123DEFG")"},
      {"another team", withToken(key_.token(kKeyId, "OTHERTEAM1", issuedAt_), plain), 403,
       "InvalidProviderToken",
       R"(the token's claims have iss "OTHERTEAM1", not the configured team id "DEF123GHIJ")"},
      {"another signing key", withToken(stranger.token(kKeyId, kTeamId, issuedAt_), plain), 403,
       "InvalidProviderToken",
       "the token's signature does not verify with the configured provider key: give the "
       "phone the key the client signs with"},
      {"not a JWT", withToken("abc.def", plain), 403, "InvalidProviderToken",
       "the token is not a JWT: it has 2 segments"},
      {"issued two hours ago", withToken(key_.token(kKeyId, kTeamId, issuedAt_ - 7200), plain), 403,
       "ExpiredProviderToken", "2 h ago; a token serves 1 h: sign a new one"},
      {"a PUT", alertInUse(plain), 405, "MethodNotAllowed", R"(the method is "PUT", not POST)"},
      {"a payload too large",
       alertInUse(R"({"aps":{"alert":")" + std::string(5000, 'x') + R"("}})"), 413,
       "PayloadTooLarge", "the body is more than 4096 bytes, the most alert pushes carry"},
      // A client restarted ten minutes into its token's life.
      {"a new token too soon", withToken(key_.token(kKeyId, kTeamId, issuedAt_), plain), 429,
       "TooManyProviderTokenUpdates", "only 10 min after it; a token issued from "},
  };
  rows[0].request.headers[1] = "apns-topic: com.example.other";
  rows[6].request.method = "PUT";
  // The token in use is taken with the first push.
  const Request good = alertInUse(plain);
  const Reply first = send(good);
  ASSERT_EQ(first.status, 200) << first.body;
  std::vector<std::string> refusedIds;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = send(row.request);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_EQ(reply.body, std::string(R"({"reason":")") + row.reason + R"("})");
    refusedIds.push_back(reply.apnsId);
  }
  for (int more = 0; more < 2; ++more) ASSERT_EQ(send(good).status, 200);
  for (int shown = 0; shown < 3; ++shown) ASSERT_TRUE(phone_->readLine()) << phone_->errorText();
  EXPECT_EQ(stopPhone(), std::vector<std::string>());

  const std::string error = phone_->errorText();
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const std::string said = "RavelwickWake: push " + refusedIds[index] + ": refused " +
                             std::to_string(row.status) + " " + row.reason + ": ";
    const std::size_t at = error.find(said);
    ASSERT_NE(at, std::string::npos) << row.name << ": " << said << " in\n" << error;
    const std::string line = error.substr(at, error.find('\n', at) - at);
    EXPECT_NE(line.find(row.inLine), std::string::npos) << row.name << ": " << line;
  }
  EXPECT_NE(error.find("RavelwickWake: 3 pushes shown, 0 rewritten; not rewritten: 3 "
                       "not-for-extension\n"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("RavelwickWake: refused by the push-service endpoint: 1 "
                       "DeviceTokenNotForTopic, 1 ExpiredProviderToken, 4 InvalidProviderToken, "
                       "1 MethodNotAllowed, 1 PayloadTooLarge, 1 TooManyProviderTokenUpdates\n"),
            std::string::npos)
      << error;
  // Nothing of any token: not the whole, nor its signature segment.
  for (const Row& row : rows) {
    const std::string token = row.request.headers[0].substr(row.request.headers[0].find(' ') + 8);
    ASSERT_FALSE(token.empty()) << row.name;
    EXPECT_EQ(error.find(token), std::string::npos) << row.name;
    const std::string signature = token.substr(token.rfind('.') + 1);
    if (signature.size() > 8) {
      EXPECT_EQ(error.find(signature), std::string::npos) << row.name << ": " << signature;
    }
  }
}

}  // namespace
