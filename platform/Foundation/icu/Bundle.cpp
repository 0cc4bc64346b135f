#include "platform/Foundation/Bundle.h"

#include <charconv>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/Foundation/icu/PluralRuleCache.h"
#include "platform/Foundation/icu/PreferredLanguages.h"
#include "platform/Foundation/icu/StringCatalog.h"

namespace {

constexpr const char* kDefaultTableFile = "Localizable.xcstrings";
// Where the resources sit: beside the executable in a build tree, under the
// prefix's data directory once installed (the install rules put them there).
constexpr const char* kBesideDirectory = "Resources";
constexpr const char* kInstalledDirectory = "share/ravelwickwake";

// The length of the integer conversion ("lld", "1$lld", "ld", "d", "i", ...)
// at the start of `conversion`, the text after a "%"; 0 when it is none.
std::size_t integerConversionLength(std::string_view conversion) {
  std::size_t length = conversion.substr(0, 2) == "1$" ? 2 : 0;
  if (conversion.substr(length, 2) == "ll") {
    length += 2;
  } else if (conversion.substr(length, 1) == "l") {
    length += 1;
  }
  if (length < conversion.size() && (conversion[length] == 'd' || conversion[length] == 'i')) {
    return length + 1;
  }
  return 0;
}

// Replaces each integer conversion in `format` by `argument` in ASCII digits
// and "%%" by "%". Anything else after a "%" is copied as written, so a stray
// sign in a translation shows up rather than breaking the text.
std::string formatted(std::string_view format, std::int64_t argument) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, argument);
  std::string_view number(digits,
                          error == std::errc() ? static_cast<std::size_t>(end - digits) : 0);

  std::string result;
  result.reserve(format.size() + number.size());
  while (!format.empty()) {
    std::size_t percent = format.find('%');
    result.append(format.substr(0, percent));
    if (percent == std::string_view::npos) break;
    format.remove_prefix(percent + 1);
    if (!format.empty() && format.front() == '%') {
      result.push_back('%');
      format.remove_prefix(1);
    } else if (std::size_t length = integerConversionLength(format); length > 0) {
      result.append(number);
      format.remove_prefix(length);
    } else {
      result.push_back('%');
    }
  }
  return result;
}

std::string withArgument(std::string_view text, std::optional<std::int64_t> argument) {
  return argument ? formatted(text, *argument) : std::string(text);
}

// The language the keys are written in.
constexpr std::string_view kDevelopmentLanguage = "en";

// Whether `languageTag` is the development language in any region or script
// ("en", "en-GB"): its text is the key itself.
bool isDevelopmentLanguage(std::string_view languageTag) {
  std::string_view language = languageTag.substr(0, languageTag.find_first_of("-_"));
  if (language.size() != kDevelopmentLanguage.size()) return false;
  for (std::size_t index = 0; index < language.size(); ++index) {
    char character = language[index];
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    if (character != kDevelopmentLanguage[index]) return false;
  }
  return true;
}

// The preferred languages up to, not including, the first one that is the
// development language: only these can need the string table.
std::vector<std::string> languagesBeforeDevelopmentLanguage(
    const std::vector<std::string>& preferredLanguages) {
  std::vector<std::string> languages;
  for (const std::string& language : preferredLanguages) {
    if (isDevelopmentLanguage(language)) break;
    languages.push_back(language);
  }
  return languages;
}

}  // namespace

// Read-only after the one-time load, so lookups need no lock of their own;
// the plural rules guard themselves.
class Bundle::StringTable {
 public:
  // An empty `file` means no table: every lookup keeps the key.
  explicit StringTable(std::filesystem::path file) : file_(std::move(file)) {}

  const StringCatalog* catalog() {
    std::call_once(loaded_, [this] {
      if (!file_.empty()) catalog_ = StringCatalog::fromFile(file_);
    });
    return catalog_ ? &*catalog_ : nullptr;
  }

  PluralRuleCache& pluralRules() { return pluralRules_; }

 private:
  const std::filesystem::path file_;
  std::once_flag loaded_;
  std::optional<StringCatalog> catalog_;  // Written once, inside loaded_.
  PluralRuleCache pluralRules_;
};

const Bundle& Bundle::main() {
  // Never destroyed: a lookup may still be running on another thread while
  // the process exits.
  static const Bundle* const bundle = new Bundle([] {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // No directory of its own: no table, rather than one found elsewhere.
    if (error || !executable.is_absolute()) return std::filesystem::path();
    return resourceDirectoryOf(executable);
  }());
  return *bundle;
}

std::filesystem::path Bundle::resourceDirectoryOf(const std::filesystem::path& executable) {
  const std::filesystem::path beside = executable.parent_path() / kBesideDirectory;
  std::error_code error;
  if (std::filesystem::is_directory(beside, error)) return beside;
  return (executable.parent_path().parent_path() / kInstalledDirectory).lexically_normal();
}

Bundle::Bundle(std::filesystem::path resourceDirectory)
    : resourceDirectory_(std::move(resourceDirectory)),
      // A relative directory would be looked up from the working directory,
      // which belongs to whoever started the process, not to the bundle.
      stringTable_(std::make_shared<StringTable>(resourceDirectory_.is_absolute()
                                                     ? resourceDirectory_ / kDefaultTableFile
                                                     : std::filesystem::path())) {}

std::string Bundle::localizedString(const std::string& key,
                                    std::optional<std::int64_t> argument) const {
  try {
    return localizedString(key, argument, PreferredLanguages::current());
  } catch (...) {
    return withArgument(key, argument);
  }
}

std::string Bundle::localizedString(const std::string& key, std::optional<std::int64_t> argument,
                                    const std::vector<std::string>& preferredLanguages) const {
  try {
    // A person who reads the development language first gets the key as
    // written; the table is then never read and no plural rules are loaded.
    std::vector<std::string> languages = languagesBeforeDevelopmentLanguage(preferredLanguages);
    if (languages.empty()) return withArgument(key, argument);
    const StringCatalog* catalog = stringTable_->catalog();
    if (catalog == nullptr) return withArgument(key, argument);
    const Translation* translation = catalog->translation(key, languages);
    if (translation == nullptr) return withArgument(key, argument);

    if (argument && translation->variesByPlural()) {
      PluralCategory category =
          stringTable_->pluralRules().categoryFor(translation->language, *argument);
      const std::string* text = translation->pluralText(category);
      return text ? formatted(*text, *argument) : withArgument(key, argument);
    }
    if (translation->text) return withArgument(*translation->text, argument);
    const std::string* other = translation->pluralText(PluralCategory::other);
    return other ? withArgument(*other, argument) : withArgument(key, argument);
  } catch (...) {
    try {
      return withArgument(key, argument);
    } catch (...) {
      return std::string();
    }
  }
}

void Bundle::preload() const {
  try {
    const std::vector<std::string> languages =
        languagesBeforeDevelopmentLanguage(PreferredLanguages::current());
    if (languages.empty() || stringTable_->catalog() == nullptr) return;
    for (const std::string& language : languages) {
      for (const std::string& tag : PreferredLanguages::fallbackChain(language)) {
        stringTable_->pluralRules().categoryFor(tag, 1);
      }
    }
  } catch (...) {
    // A lookup does the same work later, and copes on its own.
  }
}
