#include "platform/PreferredLanguages.h"

#include <algorithm>
#include <cstdlib>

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

  std::string tag = lowercased(language);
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
  if (!locale) return {};
  std::optional<std::string> localeLanguage = languageTagFromLocaleName(*locale);
  // gettext honours LANGUAGE only when a real locale is selected: under C or
  // POSIX programs show their untranslated text.
  if (!localeLanguage) return {};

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
  std::vector<std::string_view> subtags = splitSubtags(languageTag);
  bool hasScript = subtags.size() > 1 && subtags[1].size() == 4;
  if (subtags.size() > 1 && !(hasScript && subtags.size() == 2)) {
    // Drop the region (and anything after it), keeping a script.
    std::string shorter = std::string(subtags[0]);
    if (hasScript) shorter += "-" + std::string(subtags[1]);
    chain.push_back(std::move(shorter));
  }
  std::string last = lowercased(chain.back());
  if (last == "zh-hans") chain.emplace_back("zh");
  if (last == "zh") chain.emplace_back("zh-Hans");
  if (last == "pt") chain.emplace_back("pt-BR");
  return chain;
}

}  // namespace PreferredLanguages
