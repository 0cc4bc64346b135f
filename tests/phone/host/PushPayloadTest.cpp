/*
 * Checks the path a push takes through PushPayload, from a line of text to a JSON value, then to a
 * notification request, and back to one printed JSON line. Most of the checks are tables of named
 * rows run through one parameterized test per function, so a new case is usually a new row. The
 * row builders nest: whole payloads are made from an aps part, and expected fields from three
 * texts plus extras. The printing tests build their content through makeRequest, so a fault there
 * fails them as well.
 */
#include "phone/host/PushPayload.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// ---- parse ----------------------------------------------------------------

struct ParseCase {
  // Becomes the last part of the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P,
  // so it must be unique within its suite and hold letters and digits only, with no spaces or
  // dashes.
  const char* name;
  // A std::string and not a C string, because one row carries a NUL byte in its middle.
  std::string line;
  // A part of the reason, or nullptr when the line must be accepted.
  const char* reason;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row's type. Without it a failure would print the row as raw bytes.
void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }

// The object is the first level and the arrays make up the rest: nested(3) is {"a":[[]]}, one
// object and two arrays. The depth must be at least 1, since depth - 1 is unsigned and would wrap
// around at 0.
std::string nested(std::size_t depth) {
  // An object holding arrays, `depth` levels in all.
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Gives a valid object of exactly `bytes` bytes. The empty frame is 8 bytes, so objectOfSize(4096)
// holds 4088 times 'x', each one byte and none needing an escape. Fewer than 8 bytes cannot be
// asked for: the subtraction would wrap around.
std::string objectOfSize(std::size_t bytes) {
  // Used for its length only; the text returned below has to keep the same key and punctuation, or
  // the sizes at the limits are off.
  const std::string frame = "{\"k\":\"\"}";
  return "{\"k\":\"" + std::string(bytes - frame.size(), 'x') + "\"}";
}

class PushPayloadParse : public testing::TestWithParam<ParseCase> {};

TEST_P(PushPayloadParse, AcceptsObjectsAndSaysWhyItRefusesTheRest) {
  const ParseCase& row = GetParam();
  std::string reason;
  std::optional<JSONValue> payload = PushPayload::parse(row.line, reason);
  // A null reason marks a row that must be accepted; the early return keeps such a row from the
  // refusal checks below.
  if (row.reason == nullptr) {
    // ASSERT and not EXPECT, because the next line dereferences the value.
    ASSERT_TRUE(payload) << reason;
    EXPECT_TRUE(payload->is_object());
    return;
  }
  EXPECT_FALSE(payload);
  EXPECT_FALSE(reason.empty());
  // Only a part has to match, so the reason may say more, such as where the parser stopped.
  EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
}

// Limits are tested in pairs, the last accepted and the first refused. The inputs use the
// constants while the expected reasons spell out 64 and 65536, so a changed limit needs both
// looked at. NulByte gives its length, 7 bytes of object plus the NUL and a brace, because without
// it the string would end at the NUL and be the valid {"a":1}. DeepArrayIsNoObject is 65 levels
// deep, one too many, and still must be refused for not being an object: that reason comes before
// depth.
INSTANTIATE_TEST_SUITE_P(
    Lines, PushPayloadParse,
    testing::Values(ParseCase{"EmptyObject", "{}", nullptr},
                    ParseCase{"Payload", R"({"aps":{"alert":"Hi"},"rvk":"wake"})", nullptr},
                    ParseCase{"SurroundingWhitespace", " \t{\"a\":1}\r", nullptr},
                    ParseCase{"NotJSON", "not json", "not valid JSON"},
                    ParseCase{"Empty", "", "not valid JSON"},
                    ParseCase{"TrailingComma", R"({"a":1,})", "not valid JSON"},
                    ParseCase{"Unterminated", R"({"aps":)", "not valid JSON"},
                    ParseCase{"TwoObjects", R"({"a":1} {"b":2})", "not valid JSON"},
                    ParseCase{"Array", "[1,2]", "not a JSON object"},
                    ParseCase{"EmptyArray", "[]", "not a JSON object"},
                    ParseCase{"String", "\"text\"", "not a JSON object"},
                    ParseCase{"Number", "42", "not a JSON object"},
                    ParseCase{"Null", "null", "not a JSON object"},
                    ParseCase{"NulByte", std::string("{\"a\":1}\0{", 9), "contains a NUL byte"},
                    ParseCase{"ByteOrderMarkThenTooDeep",
                              "\xEF\xBB\xBF" + nested(PushPayload::kMaximumDepth + 1),
                              "nested deeper than 64"},
                    ParseCase{"ByteOrderMarkThenObject", "\xEF\xBB\xBF{}", nullptr},
                    ParseCase{"DeepArrayIsNoObject", "[" + nested(PushPayload::kMaximumDepth) + "]",
                              "not a JSON object"},
                    ParseCase{"DeepestAccepted", nested(PushPayload::kMaximumDepth), nullptr},
                    ParseCase{"OneLevelTooDeep", nested(PushPayload::kMaximumDepth + 1),
                              "nested deeper than 64"},
                    ParseCase{"LongestAccepted", objectOfSize(PushPayload::kMaximumBytes), nullptr},
                    ParseCase{"OneByteTooLong", objectOfSize(PushPayload::kMaximumBytes + 1),
                              "longer than 65536 bytes"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// ---- parseDeliverable -----------------------------------------------------

class PushPayloadParseDeliverable : public testing::TestWithParam<ParseCase> {};

// Takes the same rows as the parse test but compares the reason whole, so the byte count and the
// wording of a refusal are both fixed here.
TEST_P(PushPayloadParseDeliverable, HoldsLinesToThePushServicesPayloadLimit) {
  const ParseCase& row = GetParam();
  std::string reason;
  std::optional<JSONValue> payload = PushPayload::parseDeliverable(row.line, reason);
  if (row.reason == nullptr) {
    ASSERT_TRUE(payload) << reason;
    // The accepted value must equal a plain parse of the line, so the size check may not alter or
    // trim the payload.
    EXPECT_EQ(*payload, JSONValue::parse(row.line));
    return;
  }
  EXPECT_FALSE(payload);
  EXPECT_EQ(reason, row.reason);
}

// 5002 bytes: over the 4096 of the push service yet well under the 65536 a line may have, so just
// two reasons compete, the size and the missing object.
const std::string kNotAnObjectOverTheLimit = "[" + std::string(5000, ' ') + "]";

// Two limits meet here. 4097 and 65536 bytes are fine as lines and fail on the push service's
// limit, whereas 65537 bytes already fail as a line and must give that reason, with no word of the
// lower limit.
INSTANTIATE_TEST_SUITE_P(
    Lines, PushPayloadParseDeliverable,
    testing::Values(
        ParseCase{"Small", R"({"aps":{"alert":"Hi"}})", nullptr},
        ParseCase{"AtTheLimit", objectOfSize(4096), nullptr},
        ParseCase{"OneByteOver", objectOfSize(4097),
                  "a payload of 4097 bytes, over the push service's limit of 4096 bytes (it "
                  "refuses it: PayloadTooLarge)"},
        ParseCase{"AsLongAsALineMayBe", objectOfSize(PushPayload::kMaximumBytes),
                  "a payload of 65536 bytes, over the push service's limit of 4096 bytes (it "
                  "refuses it: PayloadTooLarge)"},
        // What is wrong with the line itself is said first.
        ParseCase{"NotAnObjectAndOver", kNotAnObjectOverTheLimit, "not a JSON object"},
        ParseCase{"TooLongForALine", objectOfSize(PushPayload::kMaximumBytes + 1),
                  "longer than 65536 bytes"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// ---- makeRequest ----------------------------------------------------------

// The content's fields under the host's output names, optional ones only when
// set: what makeRequest is expected to have carried over.
JSONValue carried(const UNNotificationContent& content) {
  // These three are present even when empty, so an expectation has to name them each time, as
  // texts() does.
  JSONValue fields = {
      {"title", content.title()}, {"subtitle", content.subtitle()}, {"body", content.body()}};
  // Tests whether a badge is set, not its value: a badge of 0 is carried over, as the BadgeZero
  // row expects. Leaving unset fields out, in place of writing null, is what lets a row tell
  // "dropped" from "set".
  if (content.badge()) fields["badge"] = *content.badge();
  if (content.sound()) fields["sound"] = *content.sound();
  if (content.threadIdentifier()) fields["threadIdentifier"] = *content.threadIdentifier();
  if (content.categoryIdentifier()) fields["categoryIdentifier"] = *content.categoryIdentifier();
  if (content.targetContentIdentifier()) {
    fields["targetContentIdentifier"] = *content.targetContentIdentifier();
  }
  if (content.interruptionLevel()) fields["interruptionLevel"] = *content.interruptionLevel();
  if (content.relevanceScore()) fields["relevanceScore"] = *content.relevanceScore();
  if (content.filterCriteria()) fields["filterCriteria"] = *content.filterCriteria();
  if (content.launchImageName()) fields["launchImageName"] = *content.launchImageName();
  return fields;
}

// Title, subtitle and body as expected, plus further fields.
JSONValue texts(const char* title, const char* subtitle, const char* body,
                JSONValue more = JSONValue::object()) {
  JSONValue fields = {{"title", title}, {"subtitle", subtitle}, {"body", body}};
  // A key in `more` that is already there replaces the value, so passing "title" in it would
  // override the argument.
  fields.update(more);
  return fields;
}

// The inner braces are a key and its value, which makes the result an object with the single
// member "aps". In the rows a list such as {"S"}, not made of such pairs, becomes an array, which
// is how they get a value of the wrong type.
JSONValue withAps(JSONValue aps) { return JSONValue{{"aps", std::move(aps)}}; }

struct RequestCase {
  const char* name;
  JSONValue payload;
  // What carried() must return for the payload, with no member for a field that was dropped.
  JSONValue fields;
};
void PrintTo(const RequestCase& row, std::ostream* out) { *out << row.name; }

class PushPayloadMakeRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(PushPayloadMakeRequest, CarriesTheFieldsOfTheRightTypeAndTheWholePayload) {
  const RequestCase& row = GetParam();
  std::shared_ptr<const UNNotificationRequest> request =
      PushPayload::makeRequest(row.payload, "line-3");
  // Both pointers are checked before the lines below dereference them.
  ASSERT_TRUE(request && request->content());
  EXPECT_EQ(request->identifier(), "line-3");
  EXPECT_EQ(carried(*request->content()), row.fields);
  // The payload is compared whole, so a member that was ignored for its type must still be found
  // in userInfo unchanged.
  EXPECT_EQ(request->content()->userInfo(), row.payload);
}

// A member of the wrong type is dropped by itself, leaving an empty text or an unset field, and
// never makes the request fail. Numbers are the narrow cases: a badge must be an integer, so 2.5,
// true and "3" are dropped, and so is 18446744073709551615, which is past the largest int64,
// 9223372036854775807. A relevance score may be whole, and 1 is expected as 1.0. A sound may be a
// text or an object, the latter carried as it is. The launch image counts inside the alert object
// and not beside it.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PushPayloadMakeRequest,
    testing::Values(
        RequestCase{"NoAps", {{"k", "v"}}, texts("", "", "")},
        RequestCase{"ApsNotAnObject", {{"aps", "alert"}}, texts("", "", "")},
        RequestCase{"AlertText", withAps({{"alert", "Hello"}}), texts("", "", "Hello")},
        RequestCase{
            "AlertObject",
            withAps(
                {{"alert",
                  {{"title", "T"}, {"subtitle", "S"}, {"body", "B"}, {"launch-image", "Splash"}}}}),
            texts("T", "S", "B", {{"launchImageName", "Splash"}})},
        RequestCase{"AlertObjectPartly", withAps({{"alert", {{"subtitle", "S"}}}}),
                    texts("", "S", "")},
        RequestCase{
            "AlertMembersOfWrongTypes",
            withAps(
                {{"alert",
                  {{"title", 5}, {"subtitle", {"S"}}, {"body", nullptr}, {"launch-image", true}}}}),
            texts("", "", "")},
        RequestCase{"AlertOfWrongType", withAps({{"alert", 7}}), texts("", "", "")},
        RequestCase{"LaunchImageOnlyInsideAlert",
                    withAps({{"alert", "B"}, {"launch-image", "Splash"}}), texts("", "", "B")},
        RequestCase{"Badge", withAps({{"badge", 3}}), texts("", "", "", {{"badge", 3}})},
        RequestCase{"BadgeZero", withAps({{"badge", 0}}), texts("", "", "", {{"badge", 0}})},
        RequestCase{"BadgeAsText", withAps({{"badge", "3"}}), texts("", "", "")},
        RequestCase{"BadgeFraction", withAps({{"badge", 2.5}}), texts("", "", "")},
        RequestCase{"BadgeBoolean", withAps({{"badge", true}}), texts("", "", "")},
        RequestCase{"BadgeBeyondInt64", withAps({{"badge", 18446744073709551615u}}),
                    texts("", "", "")},
        RequestCase{"SoundName", withAps({{"sound", "default"}}),
                    texts("", "", "", {{"sound", "default"}})},
        RequestCase{
            "SoundDictionary",
            withAps({{"sound", {{"critical", 1}, {"name", "a.caf"}, {"volume", 0.5}}}}),
            texts("", "", "", {{"sound", {{"critical", 1}, {"name", "a.caf"}, {"volume", 0.5}}}})},
        RequestCase{"SoundNumber", withAps({{"sound", 1}}), texts("", "", "")},
        RequestCase{"SoundList", withAps({{"sound", {"a"}}}), texts("", "", "")},
        RequestCase{"Identifiers",
                    withAps({{"thread-id", "thread"},
                             {"category", "CATEGORY"},
                             {"target-content-id", "target"},
                             {"interruption-level", "time-sensitive"},
                             {"filter-criteria", "work"}}),
                    texts("", "", "",
                          {{"threadIdentifier", "thread"},
                           {"categoryIdentifier", "CATEGORY"},
                           {"targetContentIdentifier", "target"},
                           {"interruptionLevel", "time-sensitive"},
                           {"filterCriteria", "work"}})},
        RequestCase{"IdentifiersOfWrongTypes",
                    withAps({{"thread-id", 1},
                             {"category", {{"a", 1}}},
                             {"target-content-id", nullptr},
                             {"interruption-level", 2},
                             {"filter-criteria", false}}),
                    texts("", "", "")},
        RequestCase{"RelevanceScore", withAps({{"relevance-score", 0.25}}),
                    texts("", "", "", {{"relevanceScore", 0.25}})},
        RequestCase{"RelevanceScoreWhole", withAps({{"relevance-score", 1}}),
                    texts("", "", "", {{"relevanceScore", 1.0}})},
        RequestCase{"RelevanceScoreAsText", withAps({{"relevance-score", "0.5"}}),
                    texts("", "", "")},
        RequestCase{"MutableContentIsNotContent", withAps({{"alert", "B"}, {"mutable-content", 1}}),
                    texts("", "", "B")}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// ---- reachesServiceExtension ----------------------------------------------

struct ReachCase {
  const char* name;
  JSONValue payload;
  bool reaches;
};
void PrintTo(const ReachCase& row, std::ostream* out) { *out << row.name; }

class PushPayloadReachesServiceExtension : public testing::TestWithParam<ReachCase> {};

TEST_P(PushPayloadReachesServiceExtension, OnlyMutableContentOneWithAlertText) {
  EXPECT_EQ(PushPayload::reachesServiceExtension(GetParam().payload), GetParam().reaches);
}

// The default alert has text, so a row that passes only the first argument varies mutable-content
// alone; the rows with two arguments keep it at 1 and vary the alert.
JSONValue mutableWith(JSONValue mutableContent, JSONValue alert = "Hi") {
  return withAps({{"mutable-content", std::move(mutableContent)}, {"alert", std::move(alert)}});
}

// Both conditions have to hold. mutable-content must be the number 1: true, "1" and 2 do not
// count. The alert must be a non-empty text, or an object with at least one non-empty title,
// subtitle or body; a launch image is not text. NoAps has both members with good values, but at
// the top level, where they are not looked for.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PushPayloadReachesServiceExtension,
    testing::Values(
        ReachCase{"MutableOneWithText", mutableWith(1), true},
        ReachCase{"MutableZero", mutableWith(0), false},
        ReachCase{"MutableTwo", mutableWith(2), false},
        ReachCase{"MutableAsText", mutableWith("1"), false},
        ReachCase{"MutableTrue", mutableWith(true), false},
        ReachCase{"MutableMissing", withAps({{"alert", "Hi"}}), false},
        ReachCase{"NoAps", {{"alert", "Hi"}, {"mutable-content", 1}}, false},
        ReachCase{"ApsNotAnObject", {{"aps", {1}}}, false},
        ReachCase{"NoAlert", withAps({{"mutable-content", 1}}), false},
        ReachCase{"EmptyAlertText", mutableWith(1, ""), false},
        ReachCase{"AlertOnlyTitle", mutableWith(1, {{"title", "T"}}), true},
        ReachCase{"AlertOnlySubtitle", mutableWith(1, {{"subtitle", "S"}}), true},
        ReachCase{"AlertOnlyBody", mutableWith(1, {{"body", "B"}}), true},
        ReachCase{"AlertTextsEmpty",
                  mutableWith(1, {{"title", ""}, {"subtitle", ""}, {"body", ""}}), false},
        ReachCase{"AlertEmptyObject", mutableWith(1, JSONValue::object()), false},
        ReachCase{"AlertTextsOfWrongTypes",
                  mutableWith(1, {{"title", 1}, {"body", {"B"}}, {"launch-image", "L"}}), false},
        ReachCase{"AlertOfWrongType", mutableWith(1, 5), false}),
    [](const testing::TestParamInfo<ReachCase>& info) { return info.param.name; });

// ---- describeShown --------------------------------------------------------

std::shared_ptr<const UNNotificationContent> contentOf(const JSONValue& payload) {
  // The returned pointer shares ownership, so the content outlives the temporary request. Callers
  // dereference it inside the call to describeShown, and the temporary pointer lasts until that
  // whole expression ends.
  return PushPayload::makeRequest(payload, "line-1")->content();
}

TEST(PushPayloadDescribeShown, CarriesOnlyTheFieldsThePushCarried) {
  const JSONValue payload = withAps({{"alert", "B"}});
  // Compared as text, which fixes the order of the members and the lack of spaces too. The empty
  // title and subtitle are printed, while unset fields such as the badge are left out.
  EXPECT_EQ(PushPayload::describeShown(7, "host", *contentOf(payload)),
            R"({"line":7,"via":"host","title":"","subtitle":"","body":"B",)"
            R"("userInfo":{"aps":{"alert":"B"}}})");
}

TEST(PushPayloadDescribeShown, LeadsWithLineAndViaAndCarriesEveryField) {
  // Sets each optional field that carried() knows, plus "rvk" outside aps, which must turn up
  // under userInfo and nowhere else.
  const JSONValue payload = {
      {"aps",
       {{"alert", {{"title", "T"}, {"subtitle", "S"}, {"body", "B"}, {"launch-image", "L"}}},
        {"badge", 2},
        {"sound", "default"},
        {"thread-id", "t"},
        {"category", "c"},
        {"target-content-id", "g"},
        {"interruption-level", "passive"},
        {"relevance-score", 0.5},
        {"filter-criteria", "f"}}},
      {"rvk", "wake"}};
  const std::string line = PushPayload::describeShown(12, "extension", *contentOf(payload));
  // nlohmann::ordered_json keeps members in the order of the text, which the check of the first
  // two keys depends on.
  const nlohmann::ordered_json shown = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& member : shown.items()) keys.push_back(member.key());
  // Stops the test before keys[0] and keys[1] could read past the end.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], "line");
  EXPECT_EQ(keys[1], "via");
  // Comparing the whole value catches an extra member as well as a missing one.
  EXPECT_EQ(JSONValue::parse(line), (JSONValue{{"line", 12},
                                               {"via", "extension"},
                                               {"title", "T"},
                                               {"subtitle", "S"},
                                               {"body", "B"},
                                               {"badge", 2},
                                               {"sound", "default"},
                                               {"threadIdentifier", "t"},
                                               {"categoryIdentifier", "c"},
                                               {"targetContentIdentifier", "g"},
                                               {"interruptionLevel", "passive"},
                                               {"relevanceScore", 0.5},
                                               {"filterCriteria", "f"},
                                               {"launchImageName", "L"},
                                               {"userInfo", payload}}));
}

TEST(PushPayloadDescribeShown, IsOneCompactLineWithTextAsUTF8) {
  const JSONValue payload = withAps({{"alert", "zażółć\nnext line \"quoted\""}});
  const std::string line = PushPayload::describeShown(1, "host", *contentOf(payload));
  // This covers the end of the text too: describeShown adds no newline of its own, so ending the
  // line is left to its caller.
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_NE(line.find("zażółć\\nnext line \\\"quoted\\\""), std::string::npos) << line;
  EXPECT_EQ(JSONValue::parse(line)["body"], "zażółć\nnext line \"quoted\"");
}

TEST(PushPayloadDescribeShown, SaysTheOutcomeAfterViaAndKeepsEveryField) {
  const JSONValue payload = withAps({{"alert", {{"title", "T"}, {"body", "B"}}}});
  struct Row {
    // Names where the push came from: a line number, or an apns-id, which takes the place of the
    // line number in the output when it is not empty.
    PushPayload::Origin origin;
    // Left at its default it stands for a rewrite without warnings, as the first row expects.
    PushOutcome::Outcome outcome;
    nlohmann::ordered_json said;  // What comes after "via", in order.
  };
  // "rewritten" comes first and "elapsedMs" last; between them a failure has "why" and a rewrite
  // with warnings has "warnings", which is left out when there are none. The extra braces around a
  // single warning keep it an array of one object.
  const std::vector<Row> rows = {
      {{4, {}}, {}, {{"rewritten", true}, {"elapsedMs", 12}}},
      {{4, {}},
       {PushOutcome::Code::exchangeAnswered, "the wake server answered 500"},
       {{"rewritten", false},
        {"why", {{"code", "exchange-answered"}, {"detail", "the wake server answered 500"}}},
        {"elapsedMs", 12}}},
      // An apns-id that looks like the members around it changes nothing.
      {{0, R"(x","via":"host","rewritten":true)"},
       {PushOutcome::Code::noExchange, "no \"request\""},
       {{"rewritten", false},
        {"why", {{"code", "no-exchange"}, {"detail", "no \"request\""}}},
        {"elapsedMs", 12}}},
      // Warnings come after "rewritten", in their order, details escaped.
      {{5, {}},
       {PushOutcome::Code::rewritten,
        "",
        {{PushOutcome::WarningCode::redirectDroppedReport, "a 301"},
         {PushOutcome::WarningCode::originQuery, "\"o\" holds\na query"}}},
       {{"rewritten", true},
        {"warnings",
         {{{"code", "redirect-dropped-report"}, {"detail", "a 301"}},
          {{"code", "origin-query"}, {"detail", "\"o\" holds\na query"}}}},
        {"elapsedMs", 12}}},
      {{6, {}},
       {PushOutcome::Code::rewritten, "", {{PushOutcome::WarningCode::receiptRepeated, "again"}}},
       {{"rewritten", true},
        {"warnings", {{{"code", "receipt-repeated"}, {"detail", "again"}}}},
        {"elapsedMs", 12}}},
  };
  for (const Row& row : rows) {
    // The same push printed without an outcome is the baseline the longer line is measured against
    // at the end of the loop.
    const std::string plain =
        PushPayload::describeShown(row.origin, "extension", *contentOf(payload));
    // The 12 milliseconds are what each row expects as "elapsedMs".
    const std::string line = PushPayload::describeShown(
        row.origin, "extension", *contentOf(payload), row.outcome, std::chrono::milliseconds(12));
    const nlohmann::ordered_json shown = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& member : shown.items()) keys.push_back(member.key());
    // Builds the keys the line must begin with. The row with an apns-id, for example, gives
    // apnsId, via, rewritten, why, elapsedMs.
    std::vector<std::string> expected{row.origin.apnsId.empty() ? "line" : "apnsId", "via"};
    for (const auto& member : row.said.items()) expected.push_back(member.key());
    // Without this, a line with too few members would move the iterator in the next check past the
    // end.
    ASSERT_GE(keys.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + expected.size()), expected);
    // Every field there is without the outcome is there with it, unchanged.
    JSONValue rest = JSONValue::parse(line);
    // Each member the outcome added is checked and then taken out, so what remains must be the
    // baseline exactly: nothing lost, changed or added besides.
    for (const auto& member : row.said.items()) {
      // The expected value is converted to JSONValue so that both sides have one type.
      EXPECT_EQ(rest[member.key()], JSONValue(member.value())) << member.key();
      rest.erase(member.key());
    }
    EXPECT_EQ(rest, JSONValue::parse(plain));
  }
}

}  // namespace
