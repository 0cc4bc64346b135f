#include "platform/Foundation/icu/StringCatalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kCatalog = R"({
  "sourceLanguage": "en",
  "version": "1.0",
  "strings": {
    "%lld files": {
      "localizations": {
        "pl": {"variations": {"plural": {
          "one": {"stringUnit": {"state": "translated", "value": "%lld plik"}},
          "few": {"stringUnit": {"state": "translated", "value": "%lld pliki"}},
          "other": {"stringUnit": {"state": "translated", "value": "%lld plików"}}}}},
        "pt": {"stringUnit": {"state": "translated", "value": "%lld arquivos"}},
        "de": {"stringUnit": {"state": "translated", "value": 7}}
      }
    },
    "Hello": {"localizations": {"pt-BR": {"stringUnit": {"value": "Olá"}}}},
    "Broken": "not an object"
  }
})";

TEST(StringCatalog, ReadsTextsAndPluralVariants) {
  std::optional<StringCatalog> catalog = StringCatalog::fromData(kCatalog);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->sourceLanguage(), "en");

  const Translation* polish = catalog->translation("%lld files", {"pl-PL"});
  ASSERT_NE(polish, nullptr);
  EXPECT_TRUE(polish->variesByPlural());
  EXPECT_EQ(*polish->pluralText(PluralCategory::few), "%lld pliki");
  EXPECT_EQ(*polish->pluralText(PluralCategory::many), "%lld plików");  // "other" stands in.

  const Translation* portuguese = catalog->translation("%lld files", {"pt-BR"});
  ASSERT_NE(portuguese, nullptr);
  EXPECT_EQ(portuguese->text, "%lld arquivos");
  EXPECT_FALSE(portuguese->variesByPlural());
}

TEST(StringCatalog, NegotiatesAndLeavesOutWhatIsMalformed) {
  std::optional<StringCatalog> catalog = StringCatalog::fromData(kCatalog);
  ASSERT_TRUE(catalog);
  // A language the key lacks falls through to the next preferred one.
  EXPECT_EQ(catalog->translation("Hello", {"fr", "PT-br"})->text, "Olá");
  // The source language first means the key's own text.
  EXPECT_EQ(catalog->translation("Hello", {"en-GB", "pt-BR"}), nullptr);
  // An entry of the wrong shape (a number as its value) is left out.
  EXPECT_EQ(catalog->translation("%lld files", {"de"}), nullptr);
  EXPECT_EQ(catalog->translation("Broken", {"pl"}), nullptr);
  EXPECT_EQ(catalog->translation("Missing", {"pl"}), nullptr);
}

TEST(StringCatalog, RefusesWhatIsNotACatalog) {
  for (const char* data :
       {"", "[]", "{}", R"({"sourceLanguage":"en"})", R"({"sourceLanguage":1,"strings":{}})",
        R"({"sourceLanguage":"en","strings":[]})", "{\"sourceLanguage\":\"en\",\"strings\":{}",
        "\xff"}) {
    EXPECT_FALSE(StringCatalog::fromData(data)) << data;
  }
  EXPECT_FALSE(StringCatalog::fromFile("/nonexistent/Localizable.xcstrings"));
}

}  // namespace
