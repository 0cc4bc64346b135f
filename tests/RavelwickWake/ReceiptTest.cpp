#include "RavelwickWake/Receipt.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/FakeURLSession.h"
#include "tests/support/ScopedCommaDecimalLocale.h"

namespace {

JSONValue wakePayload(JSONValue origin = "https://wake.example") {
  return JSONValue{{"rvk", "wake"}, {"o", std::move(origin)}, {"d", "device-1"}, {"r", "r-1"}};
}

JSONValue with(JSONValue payload, const char* key, JSONValue value) {
  payload[key] = std::move(value);
  return payload;
}

JSONValue without(JSONValue payload, const char* key) {
  payload.erase(key);
  return payload;
}

struct PayloadCase {
  const char* name;
  JSONValue userInfo;
  // The URL text of the receipt, or nullptr when no receipt may be made.
  const char* url;
};

// The case's name, for test names and failure messages.
void PrintTo(const PayloadCase& row, std::ostream* out) { *out << row.name; }

class ReceiptFromUserInfo : public testing::TestWithParam<PayloadCase> {};

TEST_P(ReceiptFromUserInfo, FollowsThePayloadRules) {
  const PayloadCase& row = GetParam();
  std::optional<Receipt> receipt = Receipt::fromUserInfo(row.userInfo);
  if (row.url == nullptr) {
    EXPECT_FALSE(receipt) << receipt->url().absoluteString();
    return;
  }
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->url().absoluteString(), row.url);
  EXPECT_EQ(receipt->device(), row.userInfo["d"].get<std::string>());
  EXPECT_EQ(receipt->id(), row.userInfo["r"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiptFromUserInfo,
    testing::Values(
        PayloadCase{"Plain", wakePayload(), "https://wake.example/api/v1/wake/seen"},
        PayloadCase{"PortAndPrefix", wakePayload("https://wake.example:8443/tenant/7"),
                    "https://wake.example:8443/tenant/7/api/v1/wake/seen"},
        PayloadCase{"TrailingSlashDoubles", wakePayload("https://wake.example/"),
                    "https://wake.example//api/v1/wake/seen"},
        PayloadCase{"IPv6Literal", wakePayload("https://[::1]:9"),
                    "https://[::1]:9/api/v1/wake/seen"},
        PayloadCase{"SurplusKeysIgnored",
                    with(with(wakePayload(), "aps", {{"alert", "hi"}}), "extra", 5),
                    "https://wake.example/api/v1/wake/seen"},
        PayloadCase{"BareSchemeWithoutHostStillParses", wakePayload("https:"),
                    "https:/api/v1/wake/seen"},
        PayloadCase{"EmptyOriginHasNoScheme", wakePayload(""), nullptr},
        PayloadCase{"PlainHttp", wakePayload("http://wake.example"), nullptr},
        PayloadCase{"SchemeLetterCaseCounts", wakePayload("HTTPS://wake.example"), nullptr},
        PayloadCase{"OtherScheme", wakePayload("wss://wake.example"), nullptr},
        PayloadCase{"UnparsableOrigin", wakePayload("https://wake example"), nullptr},
        PayloadCase{"OriginNotText", wakePayload(42), nullptr},
        PayloadCase{"OriginMissing", without(wakePayload(), "o"), nullptr},
        PayloadCase{"OrdinaryPush", JSONValue{{"aps", {{"alert", "hi"}}}}, nullptr},
        PayloadCase{"MarkerMissing", without(wakePayload(), "rvk"), nullptr},
        PayloadCase{"MarkerCapitalised", with(wakePayload(), "rvk", "Wake"), nullptr},
        PayloadCase{"MarkerAllCapitals", with(wakePayload(), "rvk", "WAKE"), nullptr},
        PayloadCase{"MarkerNumber", with(wakePayload(), "rvk", 1), nullptr},
        PayloadCase{"MarkerList", with(wakePayload(), "rvk", JSONValue::array({"wake"})), nullptr},
        PayloadCase{"DeviceEmpty", with(wakePayload(), "d", ""), nullptr},
        PayloadCase{"DeviceMissing", without(wakePayload(), "d"), nullptr},
        PayloadCase{"DeviceNumber", with(wakePayload(), "d", 7), nullptr},
        PayloadCase{"IdEmpty", with(wakePayload(), "r", ""), nullptr},
        PayloadCase{"IdMissing", without(wakePayload(), "r"), nullptr},
        PayloadCase{"IdObject", with(wakePayload(), "r", JSONValue::object()), nullptr},
        PayloadCase{"UserInfoNotAnObject", JSONValue::array({"rvk", "wake"}), nullptr}),
    [](const testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

// True when JSON text `text` has whitespace outside its strings.
bool hasWhitespaceBetweenTokens(const std::string& text) {
  bool inString = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char character = text[index];
    if (inString) {
      if (character == '\\')
        ++index;
      else if (character == '"')
        inString = false;
    } else if (character == '"') {
      inString = true;
    } else if (character == ' ' || character == '\t' || character == '\n' || character == '\r') {
      return true;
    }
  }
  return false;
}

TEST(ReceiptRequestBody, IsCompactAndCarriesExactlyTheTwoTexts) {
  for (const auto& [device, id] :
       std::vector<std::pair<std::string, std::string>>{{"device-1", "r-1"},
                                                        {"say \"hi\"", "back\\slash"},
                                                        {"Größe ünd 日本", "tab\tnewline\n"},
                                                        {"</script>", "\x01"}}) {
    std::optional<Receipt> receipt = Receipt::fromUserInfo(
        JSONValue{{"rvk", "wake"}, {"o", "https://h"}, {"d", device}, {"r", id}});
    ASSERT_TRUE(receipt);
    std::optional<std::string> body = receipt->requestBody();
    ASSERT_TRUE(body);
    EXPECT_FALSE(hasWhitespaceBetweenTokens(*body)) << *body;
    const JSONValue decoded = JSONValue::parse(*body);
    EXPECT_EQ(decoded, (JSONValue{{"d", device}, {"r", id}})) << *body;
  }
}

struct ReplyCase {
  const char* name;
  long statusCode;  // 0: a response that is not an HTTP response; -1: none.
  std::optional<std::string> body;
  WaitingCount expected;
};

void PrintTo(const ReplyCase& row, std::ostream* out) { *out << row.name; }

class ReceiptWaitingCount : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReceiptWaitingCount, FollowsTheReplyRules) {
  const ReplyCase& row = GetParam();
  std::shared_ptr<const URLResponse> response;
  if (row.statusCode > 0) response = std::make_shared<HTTPURLResponse>(row.statusCode);
  if (row.statusCode == 0) response = std::make_shared<URLResponse>();
  EXPECT_EQ(Receipt::waitingCount(row.body, response.get()), row.expected);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiptWaitingCount,
    testing::Values(
        ReplyCase{"Three", 200, R"({"waiting":3})", 3},
        ReplyCase{"FurtherMembersIgnored", 200, R"({"a":[1],"waiting":3,"z":{"waiting":9}})", 3},
        ReplyCase{"WholeFloat", 200, R"({"waiting":2.0})", 2},
        ReplyCase{"Exponent", 200, R"({"waiting":1e3})", 1000},
        ReplyCase{"NegativeZero", 200, R"({"waiting":-0.0})", 0},
        ReplyCase{"Zero", 200, R"({"waiting":0})", 0},
        ReplyCase{"Negative", 200, R"({"waiting":-4})", -4},
        ReplyCase{"Largest", 200, R"({"waiting":9223372036854775807})", kMax},
        ReplyCase{"Smallest", 200, R"({"waiting":-9223372036854775808})", kMin},
        ReplyCase{"OnePastLargest", 200, R"({"waiting":9223372036854775808})", std::nullopt},
        ReplyCase{"FloatAtTwoToThe63", 200, R"({"waiting":9.223372036854775808e18})", std::nullopt},
        ReplyCase{"HugeUnsigned", 200, R"({"waiting":18446744073709551615})", std::nullopt},
        ReplyCase{"OnePastSmallest", 200, R"({"waiting":-9223372036854775809})", std::nullopt},
        ReplyCase{"SmallestAsFloat", 200, R"({"waiting":-9.223372036854775808e18})", kMin},
        ReplyCase{"LargestAsFloat", 200, R"({"waiting":92233720368547758.07e2})", kMax},
        ReplyCase{"TenToThe19", 200, R"({"waiting":1e19})", std::nullopt},
        ReplyCase{"FractionLostInRounding", 200, R"({"waiting":2.0000000000000000001})",
                  std::nullopt},
        ReplyCase{"WholeAfterNegativeExponent", 200, R"({"waiting":100e-2})", 1},
        ReplyCase{"CapitalExponent", 200, R"({"waiting":3E0})", 3},
        ReplyCase{"ZeroWithExponent", 200, R"({"waiting":0.0e-5})", 0},
        ReplyCase{"HugeExponent", 200, R"({"waiting":1e999999999999})", std::nullopt},
        ReplyCase{"HugeNegativeExponent", 200, R"({"waiting":1e-999999999999})", std::nullopt},
        ReplyCase{"RepeatedKeyLastWins", 200, R"({"waiting":1,"waiting":4})", 4},
        ReplyCase{"OnlyTopLevelCounts", 200, R"({"data":{"waiting":3}})", std::nullopt},
        ReplyCase{"NestedTooDeep", 200,
                  R"({"waiting":3,"x":)" + std::string(600, '[') + std::string(600, ']') + "}",
                  std::nullopt},
        ReplyCase{"InvalidAfterTheCount", 200, R"({"waiting":3,"x":tru})", std::nullopt},
        ReplyCase{"NulByte", 200, std::string("{\"waiting\":3}\0", 14), std::nullopt},
        ReplyCase{"Fraction", 200, R"({"waiting":2.5})", std::nullopt},
        ReplyCase{"TinyFraction", 200, R"({"waiting":1e-300})", std::nullopt},
        ReplyCase{"String", 200, R"({"waiting":"3"})", std::nullopt},
        ReplyCase{"Null", 200, R"({"waiting":null})", std::nullopt},
        ReplyCase{"Boolean", 200, R"({"waiting":true})", std::nullopt},
        ReplyCase{"Array", 200, R"({"waiting":[3]})", std::nullopt},
        ReplyCase{"Object", 200, R"({"waiting":{"n":3}})", std::nullopt},
        ReplyCase{"EmptyObject", 200, "{}", std::nullopt},
        ReplyCase{"TopLevelArray", 200, R"([{"waiting":3}])", std::nullopt},
        ReplyCase{"TopLevelNumber", 200, "3", std::nullopt},
        ReplyCase{"EmptyBody", 200, "", std::nullopt},
        ReplyCase{"NoBody", 200, std::nullopt, std::nullopt},
        ReplyCase{"Truncated", 200, R"({"waiting":3)", std::nullopt},
        ReplyCase{"TrailingGarbage", 200, R"({"waiting":3}x)", std::nullopt},
        ReplyCase{"Created", 201, R"({"waiting":3})", std::nullopt},
        ReplyCase{"NoContent", 204, R"({"waiting":3})", std::nullopt},
        ReplyCase{"ServerError", 500, R"({"waiting":3})", std::nullopt},
        ReplyCase{"NotHTTP", 0, R"({"waiting":3})", std::nullopt},
        ReplyCase{"NoResponse", -1, R"({"waiting":3})", std::nullopt}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(ReceiptSend, PostsTheReportAndHandsTheCountToDoneOnce) {
  ScopedFakeURLSession session;
  std::optional<Receipt> receipt = Receipt::fromUserInfo(wakePayload("https://h:1/p"));
  ASSERT_TRUE(receipt);
  std::vector<WaitingCount> calls;
  std::shared_ptr<URLSessionDataTask> task =
      receipt->send([&calls](WaitingCount waiting) { calls.push_back(waiting); });

  std::shared_ptr<FakeDataTask> fake = session->lastTask();
  ASSERT_EQ(fake, task);
  EXPECT_TRUE(fake->resumed());
  const URLRequest& request = fake->request();
  EXPECT_EQ(request.url.absoluteString(), "https://h:1/p/api/v1/wake/seen");
  EXPECT_EQ(request.httpMethod, "POST");
  EXPECT_EQ(
      request.allHTTPHeaderFields,
      (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(request.httpBody, receipt->requestBody());
  EXPECT_EQ(request.timeoutInterval, std::chrono::duration<double>(10.0));

  EXPECT_TRUE(fake->reply(200, R"({"waiting":3})"));
  task->cancel();  // After completion: no second call.
  EXPECT_EQ(calls, std::vector<WaitingCount>{3});
}

TEST(ReceiptSend, CancelGivesNothingOnce) {
  ScopedFakeURLSession session;
  std::vector<WaitingCount> calls;
  std::shared_ptr<URLSessionDataTask> task =
      Receipt::fromUserInfo(wakePayload())->send([&calls](WaitingCount waiting) {
        calls.push_back(waiting);
      });
  task->cancel();
  task->cancel();
  EXPECT_FALSE(session->lastTask()->reply(200, R"({"waiting":3})"));
  EXPECT_EQ(calls, std::vector<WaitingCount>{std::nullopt});
}

}  // namespace

namespace {

// The JSON library spells a number's decimal point as the C locale does; the
// count must come out the same whatever an embedding program set.
TEST(ReceiptWaitingCountLocale, IsTheSameWithACommaDecimalPoint) {
  ScopedCommaDecimalLocale locale;
  if (!locale.built()) GTEST_SKIP() << "localedef cannot build de_DE here";
  ASSERT_TRUE(locale.active());

  const HTTPURLResponse ok(200);
  const std::pair<const char*, WaitingCount> table[] = {
      {R"({"waiting":2.5})", std::nullopt},
      {R"({"waiting":7.999e0})", std::nullopt},
      {R"({"waiting":1.5e3})", 1500},
      {R"({"waiting":2.0})", 2},
  };
  for (const auto& [body, expected] : table) {
    EXPECT_EQ(Receipt::waitingCount(std::string(body), &ok), expected) << body;
  }
}

}  // namespace
