/*
 * Pins down how JSONSerialization writes JSON, reads it, and picks out single values, mostly
 * through tables of input and expected result. The writer and reader cases settle the output form
 * and what counts as a document. The exactInt64 cases settle which number spellings are whole
 * 64-bit values, and the topLevelMember cases check that a member is reported from a document only
 * if the whole of it is valid. A refusal is expected as an empty result, so an exception would
 * fail the test.
 */
#include "platform/Foundation/JSONSerialization.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/ScopedCommaDecimalLocale.h"

namespace {

TEST(JSONSerializationWriter, IsCompactWithUTF8AndOnlyRequiredEscapes) {
  const JSONValue object = {{"d", "a \"q\" \\ / é 日"}, {"r", "\n"}};
  // The quote, the backslash and the newline must be escaped, while the slash and the letters
  // outside ASCII go out as they are, with no space after a colon or comma.
  EXPECT_EQ(JSONSerialization::dataWithJSONObject(object), R"({"d":"a \"q\" \\ / é 日","r":"\n"})");
}

TEST(JSONSerializationWriter, RefusesTextThatIsNotUTF8) {
  EXPECT_FALSE(JSONSerialization::dataWithJSONObject(JSONValue{{"d", "\xff\xfe"}}));
}

TEST(JSONSerializationReader, AcceptsObjectsAndArraysOnly) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The two rows with an explicit length need it: a std::string made from a plain literal stops at
  // the first NUL, which would turn the second of them into the valid {"a":1}.
  const Case table[] = {
      {R"({"waiting":3})", true},
      {"[1,2]", true},
      {" \n{}\t", true},
      {"3", false},
      {R"("text")", false},
      {"null", false},
      {"", false},
      {"{", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1} x)", false},
      {"{\"a\":\"\xff\"}", false},
      {std::string("{\"a\":\"\0\"}", 9), false},
      {std::string("{\"a\":1}\0x", 9), false},
      {R"({'a':1})", false},
      {R"({"a":1,})", false},
  };
  for (const Case& row : table) {
    EXPECT_EQ(JSONSerialization::JSONObjectWithData(row.text).has_value(), row.accepted)
        << row.text;
  }
}

TEST(JSONSerializationReader, RefusesNestingBeyondTheLimitWithoutRecursing) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit is inclusive: with a limit of 8, eight nested arrays pass and nine do not.
  EXPECT_TRUE(JSONSerialization::JSONObjectWithData(nested(8), 8));
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(nested(9), 8));
  EXPECT_TRUE(JSONSerialization::JSONObjectWithData(nested(JSONSerialization::kMaximumDepth)));
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(nested(1'000'000)));
  // Unbalanced: refused by the limit long before the missing brackets matter.
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(std::string(1'000'000, '{')));
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The range is lopsided: 9223372036854775808 fits with a minus sign but not without, so the table
// below tries it both ways.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(JSONSerializationExactInt64, IsWholeOnlyWhenTheDigitsSaySo) {
  // The exponent moves the decimal point through the digits, and the result counts if nothing but
  // zeros is left behind it: 12.3400e2 becomes 1234.00 and passes, 2.5 does not. Going through a
  // double would get several rows wrong, since it rounds 9223372036854775807 up by one and
  // 2.0000000000000000001 down to 2. Zero stays zero under a huge exponent, and long runs of zeros
  // cancel against e-400 or e401.
  const std::pair<std::string, std::optional<std::int64_t>> table[] = {
      {"3", 3},
      {"0", 0},
      {"-0", 0},
      {"-4", -4},
      {"2.0", 2},
      {"1e3", 1000},
      {"3E0", 3},
      {"1E+2", 100},
      {"-0.0", 0},
      {"0.0e-5", 0},
      {"0e999999999999", 0},
      {"100e-2", 1},
      {"12.3400e2", 1234},
      {"0.000123e6", 123},
      {"1234567890123456789000000000000e-12", 1234567890123456789},
      {"123456789012345678901234567890e-11", std::nullopt},
      {"1" + std::string(400, '0') + "e-400", 1},
      {"0." + std::string(400, '0') + "1e401", 1},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"92233720368547758.07e2", kMax},
      {"-9.223372036854775808e18", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"9.223372036854775808e18", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1e19", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1e999999999999", std::nullopt},
      {"2.5", std::nullopt},
      {"2.0000000000000000001", std::nullopt},
      {"9223372036854775807.0000000000000000000001", std::nullopt},
      {"1e-300", std::nullopt},
      {"1e-999999999999", std::nullopt},
      {"7.999e0", std::nullopt},
  };
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(JSONSerialization::exactInt64(text), expected) << text;
  }
}

TEST(JSONSerializationExactInt64, RefusesTextOutsideTheNumberGrammar) {
  // JSON wants a digit on both sides of the point and after the exponent mark, and allows no
  // leading plus or extra leading zero. The whole text has to match, so a space at either end is
  // refused too.
  const char* const table[] = {
      "",   "-",  "+1", "01",   "-01", "1.",    ".5",    "1.e2",     "1e",  "1e+", "1e-", "2,0",
      " 1", "1 ", "1x", "0x10", "--1", "1.0.0", "1e2e2", "Infinity", "NaN", "-.5", "e5",  "1_000",
  };
  for (const char* text : table)
    EXPECT_EQ(JSONSerialization::exactInt64(text), std::nullopt) << text;
}

struct MemberCase {
  std::string data;
  // The member's type and text, or nothing when no member may be reported.
  std::optional<std::pair<JSONMember::Type, std::string>> expected;
};

TEST(JSONSerializationTopLevelMember, ReportsTheMemberOfAValidObjectOnly) {
  using Type = JSONMember::Type;
  // When the name occurs twice the last one wins, so 1 followed by [2] reports an array. Names are
  // compared after unescaping, and case counts. A number keeps its own spelling, as in 2.50E+1,
  // except that -0 comes back as 0. A mistake after the member, as in "x":tru, still withdraws it.
  const MemberCase table[] = {
      {R"({"w":3})", {{Type::number, "3"}}},
      {R"({"a":[1],"w":3,"z":{"w":9}})", {{Type::number, "3"}}},
      {R"({"w":2.50E+1})", {{Type::number, "2.50E+1"}}},
      {R"({"w":-0})", {{Type::number, "0"}}},
      {R"({"w":-9223372036854775808})", {{Type::number, "-9223372036854775808"}}},
      {R"({"w":18446744073709551615})", {{Type::number, "18446744073709551615"}}},
      {R"({"w":18446744073709551616})", {{Type::number, "18446744073709551616"}}},
      {R"({"w":"3"})", {{Type::string, "3"}}},
      {R"({"w":"caf\u00e9"})", {{Type::string, "caf\xc3\xa9"}}},
      {R"({"w":null})", {{Type::null, ""}}},
      {R"({"w":[3]})", {{Type::array, ""}}},
      {R"({"w":{"w":3}})", {{Type::object, ""}}},
      {R"({"w":1,"w":[2]})", {{Type::array, ""}}},
      {R"({"w":[2],"w":1})", {{Type::number, "1"}}},
      {R"({"\u0077":5})", {{Type::number, "5"}}},
      {R"({"ww":1,"W":2,"x":{"w":3}})", std::nullopt},
      {R"({"x":"w"})", std::nullopt},
      {"{}", std::nullopt},
      {R"([{"w":3}])", std::nullopt},
      {"3", std::nullopt},
      {R"("w")", std::nullopt},
      {"", std::nullopt},
      {R"({"w":3)", std::nullopt},
      {R"({"w":3}x)", std::nullopt},
      {R"({"w":3}{"w":4})", std::nullopt},
      {R"({"w":3,"x":tru})", std::nullopt},
      {R"({"w":3,})", std::nullopt},
      {R"({"w":1e400})", std::nullopt},
      {"{\"w\":3,\"x\":\"\xff\"}", std::nullopt},
      {std::string("{\"w\":3}\0", 8), std::nullopt},
      {std::string("{\"w\":\"a\0b\"}", 11), std::nullopt},
  };
  for (const MemberCase& row : table) {
    const std::optional<JSONMember> member = JSONSerialization::topLevelMember(row.data, "w");
    ASSERT_EQ(member.has_value(), row.expected.has_value()) << row.data;
    // The assertion above has returned if the two sides differ, so here both are empty and there
    // is nothing to dereference.
    if (!member) continue;
    EXPECT_EQ(member->type, row.expected->first) << row.data;
    EXPECT_EQ(member->text, row.expected->second) << row.data;
  }
}

TEST(JSONSerializationTopLevelMember, ReportsBooleans) {
  const std::optional<JSONMember> yes = JSONSerialization::topLevelMember(R"({"w":true})", "w");
  ASSERT_TRUE(yes);
  EXPECT_EQ(yes->type, JSONMember::Type::boolean);
  EXPECT_TRUE(yes->boolean);
  const std::optional<JSONMember> no = JSONSerialization::topLevelMember(R"({"w":false})", "w");
  ASSERT_TRUE(no);
  EXPECT_EQ(no->type, JSONMember::Type::boolean);
  EXPECT_FALSE(no->boolean);
}

TEST(JSONSerializationTopLevelMember, BoundsNestingAnywhereInTheDocument) {
  // The top-level object counts as the first level.
  EXPECT_TRUE(JSONSerialization::topLevelMember(R"({"x":[[1]],"w":0})", "w", 3));
  // The object is level 1 and the arrays are levels 2, 3 and 4, one past the limit of 3.
  EXPECT_FALSE(JSONSerialization::topLevelMember(R"({"x":[[[1]]],"w":0})", "w", 3));
  // Here the member has already been read when the limit is passed, and it must still not be
  // reported.
  EXPECT_FALSE(JSONSerialization::topLevelMember(R"({"w":0,"x":[[[1]]]})", "w", 3));
  const std::string deep = std::string(JSONSerialization::kMaximumDepth, '[') +
                           std::string(JSONSerialization::kMaximumDepth, ']');
  // These arrays alone reach exactly the default limit; the object around them adds the one level
  // too many.
  EXPECT_FALSE(JSONSerialization::topLevelMember(R"({"w":0,"x":)" + deep + "}", "w"));
  EXPECT_FALSE(
      JSONSerialization::topLevelMember(R"({"w":0,"x":)" + std::string(1'000'000, '['), "w"));
}

TEST(JSONSerializationTopLevelMember, ReadsALargeDocumentOfTinyElements) {
  // Each repeated piece is 8 bytes and three elements, so filling 1 MiB takes about 131,000
  // pieces, or some 390,000 elements, all ahead of the member asked for.
  std::string data = R"({"x":[)";
  while (data.size() < (1 << 20)) data += "{},[],0,";
  // The closing 0 follows the last piece's comma, because JSON allows no comma before the bracket.
  data += R"(0],"w":7})";
  const std::optional<JSONMember> member = JSONSerialization::topLevelMember(data, "w");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->text, "7");
}

// The library spells a fraction's decimal point as the C locale does; the
// reported text is the document's own, and its reading is the same, whatever a
// program set.
TEST(JSONSerializationNumbers, AreTheSameWithACommaDecimalPoint) {
  ScopedCommaDecimalLocale locale;
  if (!locale.built()) GTEST_SKIP() << "localedef cannot build de_DE here";
  // Without this check the test could pass under a locale that still uses a point, having shown
  // nothing.
  ASSERT_TRUE(locale.active());
  const std::optional<JSONMember> member =
      JSONSerialization::topLevelMember(R"({"w":-2.5e-3})", "w");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->text, "-2.5e-3");
  EXPECT_EQ(JSONSerialization::exactInt64("1.5e3"), 1500);
  // Under this locale strtod would accept the comma as a decimal point, and would stop reading
  // 1.5e3 at its point.
  EXPECT_EQ(JSONSerialization::exactInt64("2,0"), std::nullopt);
}

}  // namespace
