#include "platform/Foundation/icu/PluralRuleCache.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using Category = PluralCategory;

TEST(PluralRuleCache, GivesTheLanguagesCLDRCategory) {
  struct Row {
    const char* language;
    std::int64_t count;
    Category expected;
  };
  const Row rows[] = {
      {"en", 1, Category::one},
      {"en", 2, Category::other},
      {"pl", 2, Category::few},
      {"pl", 5, Category::many},
      {"pl", 22, Category::few},
      {"pl", 25, Category::many},
      {"pl", 12, Category::many},
      {"ru", 21, Category::one},
      {"ru", 25, Category::many},
      {"ru", 101, Category::one},
      {"ar", 0, Category::zero},
      {"ar", 2, Category::two},
      {"ar", 3, Category::few},
      {"ar", 11, Category::many},
      {"ar", 100, Category::other},
      {"fr", 1000000, Category::many},
      {"pt-PT", 1000000, Category::many},
      {"ja", 1, Category::other},
      {"cs", 3, Category::few},
      {"he", 2, Category::two},
      {"pl", std::numeric_limits<std::int64_t>::max(), Category::many},
  };
  PluralRuleCache cache;
  for (const Row& row : rows) {
    EXPECT_EQ(cache.categoryFor(row.language, row.count), row.expected)
        << row.language << " " << row.count;
  }
}

// Counts a double cannot hold exactly keep the category their exact value
// has: the rules read the last digits and whether the number is large, so
// neither the nearest double nor the last digits alone will do.
TEST(PluralRuleCache, HugeCountsKeepTheirExactCategory) {
  struct Row {
    const char* language;
    std::int64_t count;
    Category expected;
  };
  constexpr std::int64_t kE18 = 1'000'000'000'000'000'000;
  constexpr std::int64_t k2To53 = std::int64_t{1} << 53;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Row rows[] = {
      {"de", k2To53 - 1, Category::other},
      {"de", k2To53 + 1, Category::other},
      {"de", kE18 - 1, Category::other},
      {"de", kE18, Category::other},
      {"de", kE18 + 1, Category::other},
      {"de", kMax, Category::other},
      {"fr", k2To53, Category::other},
      {"fr", kE18 - 1, Category::other},
      {"fr", kE18, Category::many},
      {"fr", kE18 + 1, Category::other},
      {"fr", kE18 + 1'000'000, Category::many},
      {"fr", kMax - 775'807, Category::many},
      // "many" asks for six zero digits at the end: five are not enough.
      {"fr", 9'007'199'255'000'000, Category::many},
      {"fr", 9'007'199'254'900'000, Category::other},
      {"fr", kE18 + 100'000, Category::other},
      {"fr", kE18 + 10'000, Category::other},
      {"fr", kMax, Category::other},
      {"ar", k2To53 - 1, Category::many},
      {"ar", k2To53, Category::many},
      {"ar", k2To53 + 1, Category::many},
      {"ar", kE18 - 1, Category::many},
      {"ar", kE18, Category::other},
      {"ar", kE18 + 1, Category::other},
      {"ar", kE18 + 2, Category::other},
      {"ar", kE18 + 3, Category::few},
      {"ar", kMax, Category::few},
  };
  PluralRuleCache cache;
  for (const Row& row : rows) {
    EXPECT_EQ(cache.categoryFor(row.language, row.count), row.expected)
        << row.language << " " << row.count;
  }
}

TEST(PluralRuleCache, UnknownOrMalformedLanguagesAreOther) {
  PluralRuleCache cache;
  for (const char* language : {"", "not a tag", "x-private", "qqq"}) {
    EXPECT_EQ(cache.categoryFor(language, 1), Category::other) << language;
    EXPECT_EQ(cache.categoryFor(language, 2), Category::other) << language;
  }
}

}  // namespace
