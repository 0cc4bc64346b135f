#include "platform/Foundation/icu/StringCatalog.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/OwnedDescriptor.h"
#include "platform/Foundation/icu/PreferredLanguages.h"

namespace {

constexpr std::array<std::string_view, 6> kPluralCategoryNames = {"zero", "one",  "two",
                                                                  "few",  "many", "other"};

std::string lowercased(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char character) {
    return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a')
                                                  : character;
  });
  return result;
}

const JSONValue* member(const JSONValue& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The "value" of a "stringUnit" member of `holder`, when it is a text.
std::optional<std::string> stringUnitValue(const JSONValue& holder) {
  const JSONValue* unit = member(holder, "stringUnit");
  if (unit == nullptr) return std::nullopt;
  const JSONValue* value = member(*unit, "value");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Nothing when the localization carries no usable text at all, so that the
// language counts as not translated for this key.
std::optional<Translation> translationFrom(const std::string& language,
                                           const JSONValue& localization) {
  Translation translation;
  translation.language = language;
  translation.text = stringUnitValue(localization);
  if (const JSONValue* variations = member(localization, "variations")) {
    if (const JSONValue* plural = member(*variations, "plural"); plural && plural->is_object()) {
      for (const auto& [name, variant] : plural->items()) {
        if (std::optional<PluralCategory> category = pluralCategoryNamed(name)) {
          translation.pluralTexts[static_cast<std::size_t>(*category)] = stringUnitValue(variant);
        }
      }
    }
  }
  if (!translation.text && !translation.variesByPlural()) return std::nullopt;
  return translation;
}

}  // namespace

std::optional<PluralCategory> pluralCategoryNamed(std::string_view name) {
  for (std::size_t index = 0; index < kPluralCategoryNames.size(); ++index) {
    if (kPluralCategoryNames[index] == name) return static_cast<PluralCategory>(index);
  }
  return std::nullopt;
}

bool Translation::variesByPlural() const {
  return std::any_of(pluralTexts.begin(), pluralTexts.end(),
                     [](const std::optional<std::string>& text) { return text.has_value(); });
}

const std::string* Translation::pluralText(PluralCategory category) const {
  const std::optional<std::string>& chosen = pluralTexts[static_cast<std::size_t>(category)];
  if (chosen) return &*chosen;
  const std::optional<std::string>& other =
      pluralTexts[static_cast<std::size_t>(PluralCategory::other)];
  return other ? &*other : nullptr;
}

std::optional<StringCatalog> StringCatalog::fromData(std::string_view data) {
  try {
    std::optional<JSONValue> root = JSONSerialization::JSONObjectWithData(data);
    if (!root) return std::nullopt;
    const JSONValue* sourceLanguage = member(*root, "sourceLanguage");
    const JSONValue* strings = member(*root, "strings");
    if (sourceLanguage == nullptr || !sourceLanguage->is_string() || strings == nullptr ||
        !strings->is_object()) {
      return std::nullopt;
    }
    StringCatalog catalog;
    catalog.sourceLanguage_ = lowercased(sourceLanguage->get_ref<const std::string&>());
    for (const auto& [key, entry] : strings->items()) {
      const JSONValue* localizations = member(entry, "localizations");
      if (localizations == nullptr || !localizations->is_object()) continue;
      TranslationsByLanguage translations;
      for (const auto& [language, localization] : localizations->items()) {
        if (std::optional<Translation> translation = translationFrom(language, localization)) {
          translations.insert_or_assign(lowercased(language), std::move(*translation));
        }
      }
      if (!translations.empty()) catalog.strings_.emplace(key, std::move(translations));
    }
    return catalog;
  } catch (...) {
    // Only allocation can fail here; a catalog that cannot be held is no
    // catalog.
    return std::nullopt;
  }
}

std::optional<StringCatalog> StringCatalog::fromFile(const std::filesystem::path& path) {
  // Plain POSIX reads: a file stream would set up the C++ locale machinery
  // for a single read.
  const OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  const int descriptor = file.get();
  std::optional<std::string> data;
  struct stat status;
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uintmax_t>(status.st_size) <= kMaximumFileSize) {
    try {
      data.emplace(static_cast<std::size_t>(status.st_size), '\0');
      std::size_t filled = 0;
      while (filled < data->size()) {
        ssize_t count = ::read(descriptor, data->data() + filled, data->size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        filled += static_cast<std::size_t>(count);
      }
      // A file that shrank while being read is read as far as it goes; the
      // parser refuses it if that cut it short.
      data->resize(filled);
    } catch (...) {
      data.reset();
    }
  }
  if (!data) return std::nullopt;
  return fromData(*data);
}

const Translation* StringCatalog::translation(
    const std::string& key, const std::vector<std::string>& preferredLanguages) const {
  auto entry = strings_.find(key);
  for (const std::string& preferred : preferredLanguages) {
    for (const std::string& candidate : PreferredLanguages::fallbackChain(preferred)) {
      std::string language = lowercased(candidate);
      if (entry != strings_.end()) {
        auto found = entry->second.find(language);
        if (found != entry->second.end()) return &found->second;
      }
      if (language == sourceLanguage_) return nullptr;
    }
  }
  return nullptr;
}
