#include "phone/host/QuotedText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(QuotedText, QuotesOnOneLineAndSaysACut) {
  struct Row {
    std::string text;
    std::size_t mostBytes;
    std::string quoted;
  };
  const std::vector<Row> rows = {
      {"", 4, "\"\""},
      {"abcd", 4, "\"abcd\""},  // Exactly the bound: nothing is cut.
      {"abcde", 4, "\"abcd…\""},
      {"a\nb\tc\x1f"
       "d\x7f"
       "e f",
       20, "\"a b c d e f\""},
      {"\x1f\x20\x7e", 3, "\" \x20\x7e\""},  // Only control characters change.
      {"zażółć", 3, "\"za\xc5…\""},          // A cut may split a sequence.
  };
  for (const Row& row : rows) {
    EXPECT_EQ(quotedOnOneLine(row.text, row.mostBytes), row.quoted) << row.text;
  }
}

}  // namespace
