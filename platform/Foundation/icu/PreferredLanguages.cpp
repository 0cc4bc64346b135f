#include "platform/Foundation/icu/PreferredLanguages.h"

#include <unicode/ures.h>

#include <algorithm>
#include <cstdlib>

#include "platform/Foundation/icu/ICULibrary.h"

namespace PreferredLanguages {
namespace {

bool isAsciiLetter(char character) {
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
}

bool isAsciiDigit(char character) { return character >= '0' && character <= '9'; }

bool allOf(std::string_view text, bool (*predicate)(char)) {
  return std::all_of(text.begin(), text.end(), predicate);
}

char lower(char character) {
  return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a')
                                                : character;
}

char upper(char character) {
  return (character >= 'a' && character <= 'z') ? static_cast<char>(character - 'a' + 'A')
                                                : character;
}

std::string lowercased(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), lower);
  return result;
}

std::vector<std::string_view> splitSubtags(std::string_view text) {
  std::vector<std::string_view> subtags;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of("_-", start);
    subtags.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return subtags;
    start = end + 1;
  }
}

// The script the string tables use for a Chinese locale without one.
std::string_view chineseScriptForRegion(std::string_view region) {
  if (region == "TW" || region == "HK" || region == "MO") return "Hant";
  return "Hans";
}

// Language codes ISO 639 withdrew, as old locale names still spell them.
std::string_view currentLanguageCode(std::string_view language) {
  if (language == "iw") return "he";
  if (language == "in") return "id";
  if (language == "ji") return "yi";
  return language;
}

bool hasRegion(const std::vector<std::string_view>& subtags) {
  const bool hasScript = subtags.size() > 1 && subtags[1].size() == 4;
  return subtags.size() > (hasScript ? 2u : 1u);
}

// The tag without its region (and what follows it), keeping a script;
// nothing when there is no region.
std::optional<std::string> withoutRegion(std::string_view languageTag) {
  std::vector<std::string_view> subtags = splitSubtags(languageTag);
  if (!hasRegion(subtags)) return std::nullopt;
  std::string shorter(subtags[0]);
  if (subtags.size() > 1 && subtags[1].size() == 4) shorter += "-" + std::string(subtags[1]);
  return shorter;
}

// The parent CLDR gives a regional locale when it is not the locale without
// its region ("pt-AO" -> "pt-PT", "es-MX" -> "es-419"), read from ICU's locale
// data. Nothing when CLDR has no such parent or ICU cannot be loaded.
std::optional<std::string> cldrParentLocale(std::string_view languageTag) {
  struct API {
    decltype(&ures_openDirect) openDirect = nullptr;
    decltype(&ures_getStringByKey) getStringByKey = nullptr;
    decltype(&ures_close) close = nullptr;
  };
  static const API* const api = []() -> const API* {
    static API loaded;
    loaded.openDirect =
        reinterpret_cast<decltype(loaded.openDirect)>(loadICUFunction("ures_openDirect"));
    loaded.getStringByKey =
        reinterpret_cast<decltype(loaded.getStringByKey)>(loadICUFunction("ures_getStringByKey"));
    loaded.close = reinterpret_cast<decltype(loaded.close)>(loadICUFunction("ures_close"));
    if (!loaded.openDirect || !loaded.getStringByKey || !loaded.close) return nullptr;
    return &loaded;
  }();
  if (api == nullptr) return std::nullopt;

  std::string localeID(languageTag);
  std::replace(localeID.begin(), localeID.end(), '-', '_');
  UErrorCode status = U_ZERO_ERROR;
  // Only the locale's own data, without falling back to its parent's.
  UResourceBundle* bundle = api->openDirect(nullptr, localeID.c_str(), &status);
  if (U_FAILURE(status)) {
    if (bundle != nullptr) api->close(bundle);
    return std::nullopt;
  }
  int32_t length = 0;
  const UChar* parent = api->getStringByKey(bundle, "%%Parent", &length, &status);
  std::string tag;
  bool usable = U_SUCCESS(status) && parent != nullptr && length > 0;
  for (int32_t index = 0; usable && index < length; ++index) {
    const UChar character = parent[index];
    usable = character <= 0x7F;
    tag.push_back(character == '_' ? '-' : static_cast<char>(character));
  }
  api->close(bundle);
  if (!usable || tag == "root") return std::nullopt;
  return tag;
}

std::optional<std::string> readNonEmpty(const EnvironmentReader& environment, const char* name) {
  std::optional<std::string> value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> languageTagFromLocaleName(std::string_view localeName) {
  localeName = localeName.substr(0, localeName.find_first_of(".@"));
  if (localeName.empty() || localeName == "C" || localeName == "POSIX") return std::nullopt;

  std::vector<std::string_view> subtags = splitSubtags(localeName);
  std::string_view language = subtags[0];
  if (language.size() < 2 || language.size() > 3 || !allOf(language, isAsciiLetter)) {
    return std::nullopt;
  }
  std::string script;
  std::string region;
  std::size_t next = 1;
  if (next < subtags.size() && subtags[next].size() == 4 && allOf(subtags[next], isAsciiLetter)) {
    script = lowercased(subtags[next]);
    script[0] = upper(script[0]);
    ++next;
  }
  if (next < subtags.size()) {
    std::string_view candidate = subtags[next];
    if (candidate.size() == 2 && allOf(candidate, isAsciiLetter)) {
      std::transform(candidate.begin(), candidate.end(), std::back_inserter(region), upper);
    } else if (candidate.size() == 3 && allOf(candidate, isAsciiDigit)) {
      region = std::string(candidate);
    } else {
      return std::nullopt;
    }
  }
  // Variants after the region ("ca_ES_VALENCIA") only refine the language;
  // the tables are not split that finely, so they are left out.

  std::string tag(currentLanguageCode(lowercased(language)));
  if (tag == "zh") {
    // Chinese tables are split by script, not by region.
    return "zh-" + (script.empty() ? std::string(chineseScriptForRegion(region)) : script);
  }
  if (!script.empty()) tag += "-" + script;
  if (!region.empty()) tag += "-" + region;
  return tag;
}

std::vector<std::string> fromEnvironment(const EnvironmentReader& environment) {
  std::optional<std::string> locale = readNonEmpty(environment, "LC_ALL");
  if (!locale) locale = readNonEmpty(environment, "LC_MESSAGES");
  if (!locale) locale = readNonEmpty(environment, "LANG");
  // gettext honours LANGUAGE whenever the locale is not exactly "C" or
  // "POSIX": under those programs show their untranslated text, but
  // "C.UTF-8" is a real locale that only names no language of its own.
  if (!locale || *locale == "C" || *locale == "POSIX") return {};
  std::optional<std::string> localeLanguage = languageTagFromLocaleName(*locale);

  std::vector<std::string> languages;
  auto append = [&languages](std::optional<std::string> tag) {
    if (!tag) return;
    if (std::find(languages.begin(), languages.end(), *tag) != languages.end()) return;
    languages.push_back(std::move(*tag));
  };
  if (std::optional<std::string> list = readNonEmpty(environment, "LANGUAGE")) {
    std::string_view remaining = *list;
    while (!remaining.empty()) {
      std::size_t colon = remaining.find(':');
      append(languageTagFromLocaleName(remaining.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      remaining.remove_prefix(colon + 1);
    }
  }
  append(std::move(localeLanguage));
  return languages;
}

std::vector<std::string> current() {
  return fromEnvironment([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::vector<std::string> fallbackChain(std::string_view languageTag) {
  std::vector<std::string> chain{std::string(languageTag)};
  // Each regional step goes to CLDR's parent where it names one, else the
  // region is dropped; a tag without a region never needs ICU.
  for (;;) {
    const std::string& current = chain.back();
    if (!hasRegion(splitSubtags(current))) break;
    std::optional<std::string> parent = cldrParentLocale(current);
    if (!parent || std::find(chain.begin(), chain.end(), *parent) != chain.end()) {
      parent = withoutRegion(current);
    }
    if (!parent || std::find(chain.begin(), chain.end(), *parent) != chain.end()) break;
    chain.push_back(std::move(*parent));
  }
  std::string last = lowercased(chain.back());
  auto appendNew = [&chain](const char* tag) {
    if (std::find(chain.begin(), chain.end(), tag) == chain.end()) chain.emplace_back(tag);
  };
  if (last == "zh-hans") appendNew("zh");
  if (last == "zh") appendNew("zh-Hans");
  if (last == "pt") appendNew("pt-BR");
  return chain;
}

}  // namespace PreferredLanguages
