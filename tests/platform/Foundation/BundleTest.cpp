/*
 * Checks how a bundle turns an English key, an optional count and a list of preferred languages
 * into text. The first half reads the catalog in the source tree: tables of expected banners per
 * language, then language choice by list and by environment. The second half writes small catalogs
 * into a temporary folder to check fallbacks, formatting and when the table is read. The last
 * tests cover very large counts, concurrent first lookups and the loading of ICU. Environment and
 * working directory belong to the whole process, so the tests that change them put them back.
 */
#include "platform/Foundation/Bundle.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The key is also the English text, so it is what a lookup gives when no translation applies. The
// catalogs written below repeat both keys literally and must change along with them.
const std::string kSingularKey = "1 text is waiting to go out. Tap if it doesn't send by itself.";
// The count replaces %lld even when the key itself is the result: 5 gives "5 texts are waiting to
// go out. ...".
const std::string kPluralKey =
    "%lld texts are waiting to go out. Tap if they don't send by themselves.";

// Built on the first call and shared by the tests in this process, so its table may already be
// loaded when a test begins. Tests that need an unread table make their own bundle.
const Bundle& shippedBundle() {
  static const Bundle bundle(RAVELWICK_SOURCE_DIR "/RavelwickWake");
  return bundle;
}

// The banner for `count`, looked up the way the notification service does:
// the singular key without argument for 1, the plural key with the count
// otherwise.
std::string banner(const Bundle& bundle, std::int64_t count,
                   const std::vector<std::string>& languages) {
  if (count == 1) return bundle.localizedString(kSingularKey, std::nullopt, languages);
  return bundle.localizedString(kPluralKey, count, languages);
}

struct BannerCase {
  const char* language;
  std::int64_t count;
  std::string expected;
};

// "de_5": the language and the count, for test names and failure messages.
void PrintTo(const BannerCase& row, std::ostream* out) { *out << row.language << "_" << row.count; }

class ShippedBannerTest : public testing::TestWithParam<BannerCase> {};

TEST_P(ShippedBannerTest, ReadsRightForTheCount) {
  const BannerCase& banner_case = GetParam();
  std::vector<std::string> languages;
  // English is asked for with an empty list, which checks that no preference at all gives the
  // English text.
  if (std::string(banner_case.language) != "en") languages.push_back(banner_case.language);
  EXPECT_EQ(banner(shippedBundle(), banner_case.count, languages), banner_case.expected);
}

std::vector<BannerCase> englishCases() {
  const std::string many = " texts are waiting to go out. Tap if they don't send by themselves.";
  std::vector<BannerCase> cases{{"en", 1, kSingularKey}};
  // The counts lie on both sides of the borders where other languages change form. English has one
  // form for them all, so 21 and 101 read like 2 here, while Russian treats them differently.
  for (std::int64_t count : {2, 3, 4, 5, 11, 12, 21, 22, 25, 100, 101, 1000000}) {
    cases.push_back({"en", count, std::to_string(count) + many});
  }
  return cases;
}

// The text for 1 comes from the singular key's own entry, and the others from the plural key's.
// That is why the two sentences are written out separately in these tables.
std::vector<BannerCase> germanCases() {
  const std::string many =
      " Nachrichten warten auf den Versand. Tippe, falls sie nicht von selbst gesendet werden.";
  std::vector<BannerCase> cases{
      {"de", 1,
       "1 Nachricht wartet auf den Versand. Tippe, falls sie nicht von selbst gesendet wird."}};
  for (std::int64_t count : {2, 3, 4, 5, 11, 12, 21, 22, 25, 100, 101, 1000000}) {
    cases.push_back({"de", count, std::to_string(count) + many});
  }
  return cases;
}

std::vector<BannerCase> frenchCases() {
  const std::string other =
      " messages attendent d'être envoyés. Touchez s'ils ne partent pas tout seuls.";
  std::vector<BannerCase> cases{
      {"fr", 1, "1 message attend d'être envoyé. Touchez s'il ne part pas tout seul."}};
  // 1000000 is left out of this loop because its wording differs; it is added below.
  for (std::int64_t count : {2, 3, 4, 5, 11, 12, 21, 22, 25, 100, 101}) {
    cases.push_back({"fr", count, std::to_string(count) + other});
  }
  // A round million takes "de" in French ("un million de messages").
  cases.push_back({"fr", 1000000,
                   "1000000 de messages attendent d'être envoyés. Touchez s'ils ne partent pas "
                   "tout seuls."});
  return cases;
}

// Polish uses `few` for counts ending in 2 to 4, except those ending in 12 to 14: 22 takes it and
// 12 does not. Only 1 itself is singular, so 21 and 101 take `many`.
std::vector<BannerCase> polishCases() {
  const std::string few =
      " wiadomości czekają na wysłanie. Stuknij, jeśli nie zostaną wysłane automatycznie.";
  const std::string many =
      " wiadomości czeka na wysłanie. Stuknij, jeśli nie zostaną wysłane automatycznie.";
  return {
      {"pl", 1,
       "1 wiadomość czeka na wysłanie. Stuknij, jeśli nie zostanie wysłana automatycznie."},
      {"pl", 2, "2" + few},
      {"pl", 3, "3" + few},
      {"pl", 4, "4" + few},
      {"pl", 5, "5" + many},
      {"pl", 11, "11" + many},
      {"pl", 12, "12" + many},
      {"pl", 21, "21" + many},
      {"pl", 22, "22" + few},
      {"pl", 25, "25" + many},
      {"pl", 100, "100" + many},
      {"pl", 101, "101" + many},
      {"pl", 1000000, "1000000" + many},
  };
}

// Russian goes by the last digits: an ending in 1 but not 11 takes `one`, 2 to 4 but not 12 to 14
// takes `few`, and the rest take `many`. So 21 and 101 use `one`, while 11 uses `many`. The count
// 1 has a sentence of its own, from the singular key.
std::vector<BannerCase> russianCases() {
  const std::string tail = " Коснитесь, если они не отправятся сами.";
  const std::string one = " сообщение ожидает отправки." + tail;
  const std::string few = " сообщения ожидают отправки." + tail;
  const std::string many = " сообщений ожидают отправки." + tail;
  return {
      {"ru", 1, "1 сообщение ожидает отправки. Коснитесь, если оно не отправится само."},
      {"ru", 2, "2" + few},
      {"ru", 3, "3" + few},
      {"ru", 4, "4" + few},
      {"ru", 5, "5" + many},
      {"ru", 11, "11" + many},
      {"ru", 12, "12" + many},
      {"ru", 21, "21" + one},
      {"ru", 22, "22" + few},
      {"ru", 25, "25" + many},
      {"ru", 100, "100" + many},
      {"ru", 101, "101" + one},
      {"ru", 1000000, "1000000" + many},
  };
}

// The texts for 1 and 2 name the number in words and hold no digit. CLDR puts 11 to 25 in "many"
// and 100, 101 and 1000000 in "other"; both categories read the same here, so one string serves
// them.
std::vector<BannerCase> arabicCases() {
  const std::string tail = " اضغط إذا لم تُرسل تلقائيًا.";
  const std::string few = " رسائل بانتظار الإرسال." + tail;          // 3 to 10
  const std::string manyOrOther = " رسالة بانتظار الإرسال." + tail;  // 11 and more
  return {
      {"ar", 1, "رسالة واحدة بانتظار الإرسال." + tail},
      {"ar", 2, "رسالتان بانتظار الإرسال. اضغط إذا لم تُرسلا تلقائيًا."},
      {"ar", 3, "3" + few},
      {"ar", 4, "4" + few},
      {"ar", 5, "5" + few},
      {"ar", 11, "11" + manyOrOther},
      {"ar", 12, "12" + manyOrOther},
      {"ar", 21, "21" + manyOrOther},
      {"ar", 22, "22" + manyOrOther},
      {"ar", 25, "25" + manyOrOther},
      {"ar", 100, "100" + manyOrOther},
      {"ar", 101, "101" + manyOrOther},
      {"ar", 1000000, "1000000" + manyOrOther},
  };
}

// Japanese has one wording for every count, so 1 can share the loop. It still comes from the
// singular key, which gets no argument, so that entry has to spell out its 1.
std::vector<BannerCase> japaneseCases() {
  std::vector<BannerCase> cases;
  for (std::int64_t count : {1, 2, 3, 4, 5, 11, 12, 21, 22, 25, 100, 101, 1000000}) {
    cases.push_back({"ja", count,
                     "送信待ちのメッセージが" + std::to_string(count) +
                         "件あります。自動で送信されない場合はタップしてください。"});
  }
  return cases;
}

// The subjunctive of a real condition ("if it is not sent"), with the count
// in plain decimal digits, never Devanagari ones.
std::vector<BannerCase> hindiCases() {
  const std::string other = " संदेश भेजे जाने का इंतज़ार कर रहे हैं। अगर ये अपने आप न भेजे जाएँ, तो टैप करें।";
  return {
      {"hi", 1, "1 संदेश भेजे जाने का इंतज़ार कर रहा है। अगर यह अपने आप न भेजा जाए, तो टैप करें।"},
      {"hi", 5, "5" + other},
      {"hi", 1000000, "1000000" + other},
  };
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within a suite. The two-letter codes used in the tables fit; one such as "pt-BR" would need its
// hyphen replaced.
std::string bannerCaseName(const testing::TestParamInfo<BannerCase>& info) {
  return std::string(info.param.language) + "_" + std::to_string(info.param.count);
}

// Each language gets its own prefix, so a failure or a filter can name a single row, such as
// English/ShippedBannerTest.ReadsRightForTheCount/en_5.
INSTANTIATE_TEST_SUITE_P(English, ShippedBannerTest, testing::ValuesIn(englishCases()),
                         bannerCaseName);
INSTANTIATE_TEST_SUITE_P(German, ShippedBannerTest, testing::ValuesIn(germanCases()),
                         bannerCaseName);
INSTANTIATE_TEST_SUITE_P(French, ShippedBannerTest, testing::ValuesIn(frenchCases()),
                         bannerCaseName);
INSTANTIATE_TEST_SUITE_P(Polish, ShippedBannerTest, testing::ValuesIn(polishCases()),
                         bannerCaseName);
INSTANTIATE_TEST_SUITE_P(Russian, ShippedBannerTest, testing::ValuesIn(russianCases()),
                         bannerCaseName);
INSTANTIATE_TEST_SUITE_P(Arabic, ShippedBannerTest, testing::ValuesIn(arabicCases()),
                         bannerCaseName);
INSTANTIATE_TEST_SUITE_P(Japanese, ShippedBannerTest, testing::ValuesIn(japaneseCases()),
                         bannerCaseName);
INSTANTIATE_TEST_SUITE_P(Hindi, ShippedBannerTest, testing::ValuesIn(hindiCases()), bannerCaseName);

// Every language the catalog ships translates both keys, states the count and
// never leaves a format sign in the text.
TEST(ShippedCatalogTest, EveryLanguageTranslatesBothBannersWithTheCount) {
  // English is not listed: its singular text equals the key, so the first check below would fail
  // for it.
  const std::vector<std::string> languages = {"de", "fr", "es", "it", "pt-BR",   "pt-PT",  "nl",
                                              "sv", "pl", "ru", "uk", "cs",      "tr",     "ar",
                                              "he", "hi", "ja", "ko", "zh-Hans", "zh-Hant"};
  for (const std::string& language : languages) {
    SCOPED_TRACE(language);
    std::string singular = banner(shippedBundle(), 1, {language});
    EXPECT_NE(singular, kSingularKey);
    // Starts at 3 because a language may put two into words without a digit, as Arabic does.
    for (std::int64_t count : {3, 5, 11, 21, 25, 101, 1000000}) {
      std::string plural = banner(shippedBundle(), count, {language});
      EXPECT_NE(plural.find(std::to_string(count)), std::string::npos) << plural;
      EXPECT_EQ(plural.find('%'), std::string::npos) << plural;
      // Catches a fallback to the key, which would pass the two checks above: it states the count
      // and has no format sign left.
      EXPECT_EQ(plural.find("texts are waiting"), std::string::npos) << plural;
    }
  }
}

// Which of the shipped translations a preferred-language list ends up with,
// told apart by the singular banner.
TEST(ShippedCatalogTest, NegotiatesTheLanguage) {
  // The expected texts come from lookups with the exact language, so this test checks which
  // translation is chosen and not how it is worded.
  const std::map<std::string, std::string> singularByLanguage = {
      {"en", kSingularKey},
      {"de", banner(shippedBundle(), 1, {"de"})},
      {"fr", banner(shippedBundle(), 1, {"fr"})},
      {"pt-BR", banner(shippedBundle(), 1, {"pt-BR"})},
      {"pt-PT", banner(shippedBundle(), 1, {"pt-PT"})},
      {"zh-Hans", banner(shippedBundle(), 1, {"zh-Hans"})},
      {"zh-Hant", banner(shippedBundle(), 1, {"zh-Hant"})},
  };
  // If two variants shared a sentence, picking the wrong one would go unnoticed below.
  ASSERT_NE(singularByLanguage.at("pt-BR"), singularByLanguage.at("pt-PT"));
  ASSERT_NE(singularByLanguage.at("zh-Hans"), singularByLanguage.at("zh-Hant"));

  // A region without its own translation falls back to the language (de-AT to de), and case does
  // not matter (DE-ch). Unknown languages are passed over, as xx is for fr; when none is known, as
  // with tlh and gd-GB, the result is English.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "en"},
      {{"de-AT"}, "de"},
      {{"DE-ch"}, "de"},
      {{"pt-BR"}, "pt-BR"},
      {{"pt-PT"}, "pt-PT"},
      {{"pt"}, "pt-BR"},
      {{"zh-Hant"}, "zh-Hant"},
      {{"zh-Hant-TW"}, "zh-Hant"},
      {{"zh"}, "zh-Hans"},
      {{"xx", "fr"}, "fr"},
      {{"tlh", "gd-GB"}, "en"},
      {{"en-GB", "de"}, "en"},  // English is translated: it stops the search.
      {{"fr-CA", "de"}, "fr"},
      // CLDR's parents: the African and Asian regions read European Portuguese.
      {{"pt-AO"}, "pt-PT"},
      {{"pt-MZ"}, "pt-PT"},
      {{"pt-CH"}, "pt-PT"},
      {{"pt-MO"}, "pt-PT"},
  };
  for (const auto& [languages, expected] : cases) {
    // The list is joined only for the failure message.
    std::string list;
    for (const std::string& language : languages) list += language + " ";
    EXPECT_EQ(banner(shippedBundle(), 1, languages), singularByLanguage.at(expected)) << list;
  }
}

// The product's entry point reads the process environment on each lookup.
TEST(ShippedCatalogTest, ProcessLocaleDecidesTheLanguage) {
  // All four variables are cleared first, so that the locale of whoever runs the test decides
  // nothing.
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // The value is copied before the variable is unset, since the pointer from getenv may not
    // outlive that. An unset variable is kept as nullopt, apart from one set to an empty text.
    saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    unsetenv(name);
  }

  // The variables are added one on top of another, each outranking those before it. LANG alone
  // gives Russian. LANGUAGE then wins with its list, where xx is skipped and pl is found. LC_ALL=C
  // turns the result to English although LANGUAGE is still set.
  setenv("LANG", "ru_RU.UTF-8", 1);
  EXPECT_EQ(shippedBundle().localizedString(kPluralKey, 21), banner(shippedBundle(), 21, {"ru"}));
  setenv("LANGUAGE", "xx:pl", 1);
  EXPECT_EQ(shippedBundle().localizedString(kPluralKey, 22), banner(shippedBundle(), 22, {"pl"}));
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(shippedBundle().localizedString(kPluralKey, 22),
            "22 texts are waiting to go out. Tap if they don't send by themselves.");

  // The checks above are EXPECTs, which do not leave the test, so this runs after a failure too.
  // An ASSERT there would leak the changed environment into later tests.
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// --- Catalogs of other shapes, in a temporary resource folder. ---

class CatalogFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep folders apart when tests run in parallel processes.
    directory_ = std::filesystem::temp_directory_path() /
                 ("BundleTest." + std::to_string(::getpid()) + "." +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Replaces the catalog of an earlier call. The temporary stream is closed at the end of its
  // statement, so the whole file is written before the bundle is made. Binary mode keeps bytes
  // such as the invalid UTF-8 one as they are.
  Bundle bundleWithCatalog(const std::string& contents) {
    std::ofstream(directory_ / "Localizable.xcstrings", std::ios::binary) << contents;
    return Bundle(directory_);
  }

  std::filesystem::path directory_;
};

// The plural key with 5 filled in: what a lookup gives when no translation can be used.
const std::string kUntranslatedPlural =
    "5 texts are waiting to go out. Tap if they don't send by themselves.";

TEST_F(CatalogFixture, UnusableCatalogLeavesTheKeyWithItsCount) {
  // The rows run from broken JSON to well-formed JSON of the wrong shape, and end with a bad byte
  // inside a key. Each must end in the formatted key.
  const std::vector<std::pair<const char*, std::string>> catalogs = {
      {"not JSON", "{\"sourceLanguage\": \"en\", \"strings\": {"},
      {"empty file", ""},
      {"array at the top", "[]"},
      {"no strings", R"({"sourceLanguage": "en"})"},
      {"no source language", R"({"strings": {}})"},
      {"strings not an object", R"({"sourceLanguage": "en", "strings": []})"},
      {"value not a text",
       R"({"sourceLanguage": "en", "strings": {"%lld texts are waiting to go out. Tap if they don't send by themselves.":
           {"localizations": {"pl": {"stringUnit": {"state": "translated", "value": 5}}}}}})"},
      {"variations not plural",
       R"({"sourceLanguage": "en", "strings": {"%lld texts are waiting to go out. Tap if they don't send by themselves.":
           {"localizations": {"pl": {"variations": {"device": {"iphone": {"stringUnit": {"value": "x"}}}}}}}}})"},
      {"invalid UTF-8", "{\"sourceLanguage\": \"en\", \"strings\": {\"\xff\": {}}}"},
  };
  for (const auto& [description, contents] : catalogs) {
    // A new bundle for each row, because a bundle keeps the first table it has read.
    Bundle bundle = bundleWithCatalog(contents);
    EXPECT_EQ(bundle.localizedString(kPluralKey, 5, {"pl"}), kUntranslatedPlural) << description;
    EXPECT_EQ(bundle.localizedString(kSingularKey, std::nullopt, {"pl"}), kSingularKey)
        << description;
  }
}

TEST_F(CatalogFixture, MissingCatalogLeavesTheKeyWithItsCount) {
  // Here the folder itself does not exist; the last check uses a folder that exists but holds no
  // catalog.
  Bundle bundle(directory_ / "absent");
  EXPECT_EQ(bundle.localizedString(kPluralKey, 5, {"pl"}), kUntranslatedPlural);
  EXPECT_EQ(bundle.localizedString(kSingularKey, std::nullopt, {"de"}), kSingularKey);
  EXPECT_EQ(Bundle(directory_).localizedString(kPluralKey, 5, {"ru"}), kUntranslatedPlural);
}

TEST_F(CatalogFixture, NeverReadsATableFromTheWorkingDirectory) {
  // Only the file is wanted here, so the returned bundle is dropped. The copy made below puts a
  // usable table in the Resources folder as well.
  bundleWithCatalog(R"({"sourceLanguage": "en", "strings": {
      "1 text is waiting to go out. Tap if it doesn't send by itself.":
          {"localizations": {"de": {"stringUnit": {"value": "aus dem Arbeitsverzeichnis"}}}}}})");
  std::filesystem::create_directories(directory_ / "Resources");
  std::filesystem::copy_file(directory_ / "Localizable.xcstrings",
                             directory_ / "Resources" / "Localizable.xcstrings");
  // The working directory is shared by the whole process, so it must be restored before TearDown
  // removes this folder.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(directory_);
  for (const char* resources : {"", ".", "Resources"}) {
    SCOPED_TRACE(resources);
    EXPECT_EQ(Bundle(resources).localizedString(kSingularKey, std::nullopt, {"de"}), kSingularKey);
  }
  std::filesystem::current_path(previous);
  // The same table from an absolute directory is read.
  EXPECT_EQ(Bundle(directory_).localizedString(kSingularKey, std::nullopt, {"de"}),
            "aus dem Arbeitsverzeichnis");
}

// A build tree keeps the resources beside the program; an installed program
// reads them from its prefix's data directory, wherever the prefix is.
TEST_F(CatalogFixture, FindsTheResourcesOfABuildTreeAndOfAnInstall) {
  // The program file is never created in this test: its path and the folder beside it are enough
  // for the answer.
  std::filesystem::create_directories(directory_ / "build" / "Resources");
  EXPECT_EQ(Bundle::resourceDirectoryOf(directory_ / "build" / "RavelwickWake"),
            directory_ / "build" / "Resources");
  // With no Resources folder beside the program, the answer goes from prefix/bin up to the prefix
  // and down to share/ravelwickwake. That folder need not exist, as it does not here.
  std::filesystem::create_directories(directory_ / "prefix" / "bin");
  EXPECT_EQ(Bundle::resourceDirectoryOf(directory_ / "prefix" / "bin" / "RavelwickWake"),
            directory_ / "prefix" / "share" / "ravelwickwake");
  // A file named Resources is no resource directory.
  std::ofstream(directory_ / "prefix" / "bin" / "Resources") << "x";
  EXPECT_EQ(Bundle::resourceDirectoryOf(directory_ / "prefix" / "bin" / "RavelwickWake"),
            directory_ / "prefix" / "share" / "ravelwickwake");
}

TEST_F(CatalogFixture, KeyOrLanguageTheCatalogLacksLeavesTheKey) {
  Bundle bundle = bundleWithCatalog(R"({"sourceLanguage": "en", "strings": {
      "other key": {"localizations": {"pl": {"stringUnit": {"value": "inny %lld"}}}}}})");
  EXPECT_EQ(bundle.localizedString(kPluralKey, 5, {"pl"}), kUntranslatedPlural);
  // The key has no place for a count, so 5 leaves it unchanged. With pl added to the list, de is
  // passed over and the Polish value takes the 5.
  EXPECT_EQ(bundle.localizedString("other key", 5, {"de"}), "other key");
  EXPECT_EQ(bundle.localizedString("other key", 5, {"de", "pl"}), "inny 5");
}

// A missing category falls back to "other"; without "other" either, the
// count has no text in that language and the key is shown.
TEST_F(CatalogFixture, MissingPluralCategoryFallsBackToOtherThenToTheKey) {
  Bundle bundle = bundleWithCatalog(R"({"sourceLanguage": "en", "strings": {
      "%lld texts are waiting to go out. Tap if they don't send by themselves.": {"localizations": {
        "pl": {"variations": {"plural": {
          "one": {"stringUnit": {"state": "translated", "value": "%lld one"}},
          "few": {"stringUnit": {"state": "translated", "value": "%lld few"}}}}},
        "ru": {"variations": {"plural": {
          "few": {"stringUnit": {"state": "translated", "value": "%lld few"}},
          "other": {"stringUnit": {"state": "translated", "value": "%lld other"}}}}}}}}})");
  EXPECT_EQ(bundle.localizedString(kPluralKey, 22, {"pl"}), "22 few");
  // 5 is "many" in Polish. This entry has neither that nor "other", and "few" is not used in its
  // place.
  EXPECT_EQ(bundle.localizedString(kPluralKey, 5, {"pl"}), kUntranslatedPlural);
  EXPECT_EQ(bundle.localizedString(kPluralKey, 3, {"ru"}), "3 few");
  // 21 is "one" and 25 is "many" in Russian; both are absent here, so both read "other".
  EXPECT_EQ(bundle.localizedString(kPluralKey, 21, {"ru"}), "21 other");
  EXPECT_EQ(bundle.localizedString(kPluralKey, 25, {"ru"}), "25 other");
}

TEST_F(CatalogFixture, FormatsTheArgument) {
  // The first value mixes the integer forms that take the count with %%, which becomes a single
  // sign. %@ and a lone % at the end stay as they are.
  Bundle bundle = bundleWithCatalog(R"({"sourceLanguage": "en", "strings": {
      "k": {"localizations": {"de": {"stringUnit": {"value": "%1$lld / %lld / %ld / %d / 100%% / %@ / %"}}}},
      "plain": {"localizations": {"de": {"stringUnit": {"value": "100%% %lld"}}}}}})");
  EXPECT_EQ(bundle.localizedString("k", 7, {"de"}), "7 / 7 / 7 / 7 / 100% / %@ / %");
  // The smallest 64-bit value is written as a subtraction because its digits without the sign do
  // not fit the signed type. Its text is 20 characters long, a sign and 19 digits, hence the
  // substr.
  EXPECT_EQ(bundle.localizedString("k", -9223372036854775807 - 1, {"de"}).substr(0, 20),
            "-9223372036854775808");
  // Without an argument the text is returned as written.
  EXPECT_EQ(bundle.localizedString("plain", std::nullopt, {"de"}), "100%% %lld");
  // The untranslated key is formatted the same way.
  EXPECT_EQ(bundle.localizedString("%lld%% of %1$lld", 42, {"fr"}), "42% of 42");
}

// The table is read on the first lookup that needs it, and only then: an
// English lookup leaves it unread, and once read it is not read again.
TEST_F(CatalogFixture, ReadsTheTableOnceAndOnlyWhenNeeded) {
  // Starting with an unusable file makes an early read visible: a bundle that had read it for the
  // English lookups would keep it, and the Polish lookup further down would give the key.
  Bundle bundle = bundleWithCatalog("not a catalog");
  EXPECT_EQ(bundle.localizedString(kPluralKey, 5, {"en-US", "pl"}), kUntranslatedPlural);
  EXPECT_EQ(bundle.localizedString(kPluralKey, 5, {}), kUntranslatedPlural);

  std::ofstream(directory_ / "Localizable.xcstrings", std::ios::binary)
      << R"({"sourceLanguage": "en", "strings": {"%lld texts are waiting to go out. Tap if they don't send by themselves.":
            {"localizations": {"pl": {"stringUnit": {"value": "%lld pierwsza"}},
                               "en": {"stringUnit": {"value": "%lld English entry"}}}}}})";
  EXPECT_EQ(bundle.localizedString(kPluralKey, 5, {"pl"}), "5 pierwsza");
  // The keys are the English text, whatever the table says for English.
  EXPECT_EQ(bundle.localizedString(kPluralKey, 5, {"en", "pl"}), kUntranslatedPlural);

  // The file is spoiled again after the load, so the next answers can only come from what was read
  // before. The copy, made later still, has to give the same text.
  std::ofstream(directory_ / "Localizable.xcstrings", std::ios::binary) << "not a catalog";
  EXPECT_EQ(bundle.localizedString(kPluralKey, 5, {"pl"}), "5 pierwsza");
  Bundle copy = bundle;
  EXPECT_EQ(copy.localizedString(kPluralKey, 5, {"pl"}), "5 pierwsza");
}

TEST(ShippedCatalogTest, HugeCountsKeepTheirCategory) {
  // 2^53 + 2 and the largest counts are beyond what a double holds exactly.
  EXPECT_EQ(banner(shippedBundle(), 9007199254740994, {"pl"}),
            "9007199254740994 wiadomości czekają na wysłanie. Stuknij, jeśli nie zostaną wysłane "
            "automatycznie.");
  // The number ends in 07 and takes the same form as 7. The expected text is the banner for 7 with
  // its one digit replaced.
  EXPECT_EQ(banner(shippedBundle(), 9223372036854775807, {"ru"}),
            banner(shippedBundle(), 7, {"ru"}).replace(0, 1, "9223372036854775807"));
  // Ends in 01, so it takes the form of 21, whose two digits are replaced. Rounded to a double it
  // would end in 08 and take another form. 21 is used rather than 1, because 1 goes to the
  // singular key.
  EXPECT_EQ(banner(shippedBundle(), 9223372036854775801, {"ru"}),
            banner(shippedBundle(), 21, {"ru"}).replace(0, 2, "9223372036854775801"));
}

// Many threads doing their first lookups on a fresh bundle at once: the
// catalog and each language's rules load once and every answer is right.
// Run under ThreadSanitizer to check the loading for races.
TEST(BundleConcurrencyTest, ConcurrentFirstLookupsAgree) {
  // The expected texts are fetched beforehand from the shared bundle, on this thread alone.
  const std::vector<std::string> languages = {"pl", "ru", "ar", "uk", "cs", "en"};
  std::map<std::string, std::string> expected;
  for (const std::string& language : languages) {
    expected[language] = banner(shippedBundle(), 22, {language});
  }
  for (int round = 0; round < 20; ++round) {
    // A fresh bundle each round, so that the threads meet on its first load again. With 12 threads
    // and 6 languages, two threads ask for each language.
    Bundle bundle(RAVELWICK_SOURCE_DIR "/RavelwickWake");
    std::vector<std::string> results(12);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < results.size(); ++index) {
      // `index` is captured by value because the loop goes on changing it. Each thread writes only
      // its own element of a vector that is already full size, so no lock is needed.
      threads.emplace_back([&, index] {
        results[index] = banner(bundle, 22, {languages[index % languages.size()]});
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t index = 0; index < results.size(); ++index) {
      EXPECT_EQ(results[index], expected[languages[index % languages.size()]]);
    }
  }
}

// ICU is mapped only for lookups that need it: never for English.
TEST(ShippedCatalogTest, EnglishNeverLoadsICU) {
  // This style runs the test program anew for the child. A plain fork would inherit any ICU
  // library that earlier tests had already mapped here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Linux lists the files mapped into a process here, so a loaded ICU shared library shows up by
  // its path.
  auto icuIsMapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("libicu") != std::string::npos) return true;
    }
    return false;
  };
  // The exit code tells which step failed: 3 when ICU was mapped before any lookup, 1 when an
  // English lookup mapped it, 2 when even the Portuguese one did not. That last lookup proves that
  // the check can see ICU at all. The list of en-GB and pt-AO shows that English in first place
  // ends the search before Portuguese needs any rules.
  EXPECT_EXIT(
      {
        if (icuIsMapped()) std::_Exit(3);
        for (const std::vector<std::string>& languages :
             std::vector<std::vector<std::string>>{{"en-US"}, {"en-GB", "pt-AO"}, {"en-IN"}}) {
          banner(shippedBundle(), 1, languages);
          banner(shippedBundle(), 5, languages);
        }
        if (icuIsMapped()) std::_Exit(1);
        banner(shippedBundle(), 5, {"pt-AO"});
        std::_Exit(icuIsMapped() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
