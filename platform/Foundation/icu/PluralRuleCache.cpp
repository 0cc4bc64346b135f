#include "platform/Foundation/icu/PluralRuleCache.h"

#include "platform/Foundation/icu/ICULibrary.h"

#include <dlfcn.h>
#include <unicode/uloc.h>
#include <unicode/upluralrules.h>
#include <unicode/uvernum.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The rules of one language through ICU's C interface.
struct PluralRulesAPI {
  decltype(&uloc_forLanguageTag) forLanguageTag = nullptr;
  decltype(&uplrules_open) open = nullptr;
  decltype(&uplrules_select) select = nullptr;
  decltype(&uplrules_close) close = nullptr;
};

// Loaded once; nothing when ICU cannot be loaded, and then every count is
// "other".
const PluralRulesAPI* pluralRulesAPI() {
  static const PluralRulesAPI* const api = []() -> const PluralRulesAPI* {
    static PluralRulesAPI loaded;
    loaded.forLanguageTag =
        reinterpret_cast<decltype(loaded.forLanguageTag)>(loadICUFunction("uloc_forLanguageTag"));
    loaded.open = reinterpret_cast<decltype(loaded.open)>(loadICUFunction("uplrules_open"));
    loaded.select = reinterpret_cast<decltype(loaded.select)>(loadICUFunction("uplrules_select"));
    loaded.close = reinterpret_cast<decltype(loaded.close)>(loadICUFunction("uplrules_close"));
    if (!loaded.forLanguageTag || !loaded.open || !loaded.select || !loaded.close) {
      return nullptr;
    }
    return &loaded;
  }();
  return api;
}

// The cardinal rules for a BCP 47 tag, or null. The whole tag must parse, as
// icu::Locale::forLanguageTag requires.
UPluralRules* openRules(const PluralRulesAPI& api, const std::string& languageTag) {
  char localeID[ULOC_FULLNAME_CAPACITY];
  int32_t parsedLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  api.forLanguageTag(languageTag.c_str(), localeID, sizeof localeID, &parsedLength, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
      static_cast<std::size_t>(parsedLength) != languageTag.size()) {
    return nullptr;
  }
  UPluralRules* rules = api.open(localeID, &status);
  if (U_FAILURE(status)) {
    if (rules != nullptr) api.close(rules);
    return nullptr;
  }
  return rules;
}

}  // namespace

class PluralRuleCache::Rules {
 public:
  // Takes ownership of `rules` (may be null); `api` outlives it.
  Rules(const PluralRulesAPI* api, UPluralRules* rules) : api_(api), rules_(rules) {}
  ~Rules() {
    if (rules_ != nullptr) api_->close(rules_);
  }
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  PluralCategory categoryFor(std::int64_t count) const {
    if (rules_ == nullptr) return PluralCategory::other;
    // CLDR keywords are short ASCII words ("zero" ... "other").
    UChar keyword[32];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = api_->select(rules_, equivalentForRules(count), keyword, 32, &status);
    if (U_FAILURE(status) || length <= 0 || length >= 32) return PluralCategory::other;
    std::string name;
    for (int32_t index = 0; index < length; ++index) {
      if (keyword[index] > 0x7F) return PluralCategory::other;
      name.push_back(static_cast<char>(keyword[index]));
    }
    return pluralCategoryNamed(name).value_or(PluralCategory::other);
  }

 private:
  // ICU selects on a double, which holds every integer up to 2^53 exactly.
  // Beyond that, CLDR integer rules look only at the remainders modulo 10,
  // 100, 1000 and 1000000 and at whether the number is large, so a large
  // number with the same last six digits and the same sign falls in the same
  // category.
  static double equivalentForRules(std::int64_t count) {
    constexpr std::int64_t kExactLimit = std::int64_t{1} << 53;
    if (count > -kExactLimit && count < kExactLimit) return static_cast<double>(count);
    std::int64_t lastDigits = count % 1'000'000;  // Same sign as count.
    return static_cast<double>(lastDigits + (count < 0 ? -10'000'000 : 10'000'000));
  }

  const PluralRulesAPI* const api_;
  UPluralRules* const rules_;
};

PluralRuleCache::PluralRuleCache() = default;
PluralRuleCache::~PluralRuleCache() = default;

PluralCategory PluralRuleCache::categoryFor(const std::string& languageTag, std::int64_t count) {
  NSLockGuard guard(lock_);
  auto found = rulesByLanguage_.find(languageTag);
  if (found == rulesByLanguage_.end()) {
    const PluralRulesAPI* api = pluralRulesAPI();
    UPluralRules* rules = api != nullptr ? openRules(*api, languageTag) : nullptr;
    found = rulesByLanguage_.emplace(languageTag, std::make_unique<Rules>(api, rules)).first;
  }
  // The rules are only read after they are made; selecting under the lock
  // keeps the map's nodes stable without relying on ICU's const-thread-safety.
  return found->second->categoryFor(count);
}
