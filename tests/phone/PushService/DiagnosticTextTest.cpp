#include "phone/PushService/DiagnosticText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// What a request sent is repeated printable, escaped and bounded, whatever
// its bytes: control sequences, broken UTF-8, a cut inside a character.
TEST(DiagnosticText, QuotesOutsideTextEscapedAndBounded) {
  const std::string eighty(DiagnosticText::kQuotedBytes, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const Case table[] = {
      {"plain", "com.example.other", R"("com.example.other")"},
      {"empty", "", R"("")"},
      {"quotes and backslashes", R"(a"b\c)", R"("a\"b\\c")"},
      {"terminal control", "\x1b[2J\r\n", R"("\u001b[2J\r\n")"},
      {"not UTF-8",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"non-ASCII", "caf\xc3\xa9", R"("caf\u00e9")"},
      {"exactly the bound", eighty, "\"" + eighty + "\""},
      {"one byte over", eighty + "b", "\"" + eighty + "\"… (81 bytes)"},
      // The cut leaves the first byte of "é": replaced, not passed on.
      {"cut inside a character", std::string(DiagnosticText::kQuotedBytes - 1, 'a') + "\xc3\xa9",
       "\"" + std::string(DiagnosticText::kQuotedBytes - 1, 'a') + "\\ufffd\"… (81 bytes)"},
  };
  for (const Case& row : table) {
    EXPECT_EQ(DiagnosticText::quoted(row.text), row.quoted) << row.name;
  }
}

TEST(DiagnosticText, SaysTimesInUTCAndSpansAsAPersonReadsThem) {
  EXPECT_EQ(DiagnosticText::utcTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(DiagnosticText::utcTime(1'700'000'000), "2023-11-14T22:13:20Z");
  // A year gmtime cannot render is said as the number it is.
  const std::int64_t far = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(DiagnosticText::utcTime(far), std::to_string(far) + " s since the epoch");

  struct Case {
    std::int64_t seconds;
    const char* said;
  };
  const Case table[] = {
      {-5, "0 s"},       {0, "0 s"},          {59, "59 s"},          {60, "1 min"},
      {61, "1 min 1 s"}, {1200, "20 min"},    {3599, "59 min 59 s"}, {3600, "1 h"},
      {3601, "1 h"},     {7260, "2 h 1 min"},
  };
  for (const Case& row : table) {
    EXPECT_EQ(DiagnosticText::span(row.seconds), row.said) << row.seconds;
  }
}

}  // namespace
