// A parsed String Catalog ("Localizable.xcstrings"): for each key, its
// translations by language, either one text or one text per CLDR plural
// category. A StringCatalog is immutable once made, so one instance may be read
// from any number of threads at once. Parsing never throws: a catalog that is
// not the expected JSON yields nothing, and entries of the wrong shape are
// left out one by one.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The CLDR plural categories, in the catalog's spelling.
enum class PluralCategory { zero, one, two, few, many, other };

std::optional<PluralCategory> pluralCategoryNamed(std::string_view name);

// One key's translation into one language.
struct Translation {
  // The language as the catalog spells it ("pt-BR").
  std::string language;
  // The "stringUnit" text, when the translation has one.
  std::optional<std::string> text;
  // The "variations" → "plural" texts by category; all empty when the
  // translation does not vary by count.
  std::array<std::optional<std::string>, 6> pluralTexts;

  bool variesByPlural() const;
  // The text for `category`, or for "other" when that category is missing;
  // null when neither exists.
  const std::string* pluralText(PluralCategory category) const;
};

class StringCatalog {
 public:
  // Catalog files larger than this are refused rather than read.
  static constexpr std::size_t kMaximumFileSize = 4 * 1024 * 1024;

  // Nothing when `data` is not a JSON object with a text "sourceLanguage" and
  // an object "strings".
  static std::optional<StringCatalog> fromData(std::string_view data);
  // fromData on the file's contents; nothing when it cannot be read.
  static std::optional<StringCatalog> fromFile(const std::filesystem::path& path);

  const std::string& sourceLanguage() const { return sourceLanguage_; }

  // The translation of `key` for the first of `preferredLanguages` that the
  // catalog has it for, each language tried through its fallback chain
  // ("pt-BR", then "pt"). Null, meaning the key's own text, when no preferred
  // language matches or when the source language comes first in the search:
  // the key is the source language's text. Languages compare without regard
  // to case.
  const Translation* translation(const std::string& key,
                                 const std::vector<std::string>& preferredLanguages) const;

 private:
  using TranslationsByLanguage = std::map<std::string, Translation, std::less<>>;

  std::string sourceLanguage_;  // lower case
  // Key → lower-case language → translation.
  std::map<std::string, TranslationsByLanguage, std::less<>> strings_;
};
