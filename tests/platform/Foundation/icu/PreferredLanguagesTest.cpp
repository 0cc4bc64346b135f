#include "platform/Foundation/icu/PreferredLanguages.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(PreferredLanguagesTest, LanguageTagFromLocaleName) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"de_DE.UTF-8", "de-DE"},
      {"de_DE.utf8@euro", "de-DE"},
      {"ca_ES@valencia", "ca-ES"},
      {"pt_BR", "pt-BR"},
      {"pt_PT.UTF-8", "pt-PT"},
      {"fr", "fr"},
      {"es_419", "es-419"},
      {"sr_Latn_RS", "sr-Latn-RS"},
      {"EN_us", "en-US"},
      {"zh_CN.UTF-8", "zh-Hans"},
      {"zh_SG", "zh-Hans"},
      {"zh", "zh-Hans"},
      {"zh_TW.UTF-8", "zh-Hant"},
      {"zh_HK", "zh-Hant"},
      {"zh_MO", "zh-Hant"},
      {"nb_NO", "nb-NO"},
      {"no", "no"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {".UTF-8", std::nullopt},
      {"x", std::nullopt},
      {"de_Deutschland", std::nullopt},
      {"1a_DE", std::nullopt},
      {"POSIX.UTF-8", std::nullopt},
      // Withdrawn language codes, as old locale names still spell them.
      {"iw_IL.UTF-8", "he-IL"},
      {"in_ID", "id-ID"},
      {"ji", "yi"},
      {"IW", "he"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(PreferredLanguages::languageTagFromLocaleName(name), expected) << name;
  }
}

struct EnvironmentCase {
  const char* description;
  std::map<std::string, std::string> environment;
  std::vector<std::string> expected;
};

TEST(PreferredLanguagesTest, FromEnvironment) {
  const std::vector<EnvironmentCase> cases = {
      {"nothing set", {}, {}},
      {"LANG alone", {{"LANG", "pl_PL.UTF-8"}}, {"pl-PL"}},
      {"LC_MESSAGES over LANG", {{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR"}}, {"fr-FR"}},
      {"LC_ALL over both",
       {{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "ru_RU.UTF-8"}},
       {"ru-RU"}},
      {"empty LC_ALL is unset", {{"LC_ALL", ""}, {"LANG", "it_IT"}}, {"it-IT"}},
      {"C locale", {{"LANG", "C"}}, {}},
      {"POSIX through LC_ALL hides LANG", {{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, {}},
      {"LANGUAGE list before the locale",
       {{"LANGUAGE", "uk:ru:en"}, {"LANG", "de_DE.UTF-8"}},
       {"uk", "ru", "en", "de-DE"}},
      {"LANGUAGE entries are locale names",
       {{"LANGUAGE", "pt_BR:zh_TW::C:sr@latin"}, {"LANG", "en_US.UTF-8"}},
       {"pt-BR", "zh-Hant", "sr", "en-US"}},
      {"LANGUAGE repeats the locale",
       {{"LANGUAGE", "de_DE:fr"}, {"LANG", "de_DE"}},
       {"de-DE", "fr"}},
      {"LANGUAGE ignored without a locale", {{"LANGUAGE", "fr:de"}}, {}},
      {"LANGUAGE ignored under C", {{"LANGUAGE", "fr:de"}, {"LC_ALL", "C"}}, {}},
      {"LANGUAGE ignored under POSIX", {{"LANGUAGE", "fr:de"}, {"LANG", "POSIX"}}, {}},
      // C.UTF-8 is not exactly C: gettext reads LANGUAGE, as /bin/ls does.
      {"LANGUAGE honoured under C.UTF-8", {{"LANGUAGE", "de"}, {"LC_ALL", "C.UTF-8"}}, {"de"}},
      {"LANGUAGE honoured under C.utf8 from LANG",
       {{"LANGUAGE", "fr_FR:iw"}, {"LANG", "C.utf8"}},
       {"fr-FR", "he"}},
      {"C.UTF-8 alone names no language", {{"LANG", "C.UTF-8"}}, {}},
  };
  for (const EnvironmentCase& environment_case : cases) {
    auto reader = [&](const char* name) -> std::optional<std::string> {
      auto found = environment_case.environment.find(name);
      if (found == environment_case.environment.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(PreferredLanguages::fromEnvironment(reader), environment_case.expected)
        << environment_case.description;
  }
}

TEST(PreferredLanguagesTest, FallbackChainFollowsCLDRParents) {
  const std::map<std::string, std::vector<std::string>> cases = {
      {"de", {"de"}},
      {"de-AT", {"de-AT", "de"}},
      {"pt-BR", {"pt-BR", "pt"}},
      {"pt-PT", {"pt-PT", "pt", "pt-BR"}},
      // The African and Asian Portuguese regions read European Portuguese.
      {"pt-AO", {"pt-AO", "pt-PT", "pt", "pt-BR"}},
      {"pt-MZ", {"pt-MZ", "pt-PT", "pt", "pt-BR"}},
      {"pt-CV", {"pt-CV", "pt-PT", "pt", "pt-BR"}},
      {"pt-MO", {"pt-MO", "pt-PT", "pt", "pt-BR"}},
      {"pt-TL", {"pt-TL", "pt-PT", "pt", "pt-BR"}},
      {"pt", {"pt", "pt-BR"}},
      {"es-MX", {"es-MX", "es-419", "es"}},
      {"es-419", {"es-419", "es"}},
      {"zh-Hant-MO", {"zh-Hant-MO", "zh-Hant-HK", "zh-Hant"}},
      {"zh-Hant-TW", {"zh-Hant-TW", "zh-Hant"}},
      {"zh-Hans", {"zh-Hans", "zh"}},
      {"zh", {"zh", "zh-Hans"}},
      {"sr-Latn-RS", {"sr-Latn-RS", "sr-Latn"}},
      {"xx-YY", {"xx-YY", "xx"}},
  };
  for (const auto& [tag, expected] : cases) {
    EXPECT_EQ(PreferredLanguages::fallbackChain(tag), expected) << tag;
  }
}

}  // namespace
