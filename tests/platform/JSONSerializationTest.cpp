#include "platform/JSONSerialization.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JSONSerializationWriter, IsCompactWithUTF8AndOnlyRequiredEscapes) {
  const JSONValue object = {{"d", "a \"q\" \\ / é 日"}, {"r", "\n"}};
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
  EXPECT_TRUE(JSONSerialization::JSONObjectWithData(nested(8), 8));
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(nested(9), 8));
  EXPECT_TRUE(JSONSerialization::JSONObjectWithData(nested(JSONSerialization::kMaximumDepth)));
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(nested(1'000'000)));
  // Unbalanced: refused by the limit long before the missing brackets matter.
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(std::string(1'000'000, '{')));
}

}  // namespace
