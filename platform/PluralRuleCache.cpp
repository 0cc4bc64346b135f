#include "platform/PluralRuleCache.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <cstdlib>

class PluralRuleCache::Rules {
 public:
  explicit Rules(std::unique_ptr<icu::PluralRules> rules) : rules_(std::move(rules)) {}

  PluralCategory categoryFor(std::int64_t count) const {
    if (rules_ == nullptr) return PluralCategory::other;
    std::string name;
    rules_->select(equivalentForRules(count)).toUTF8String(name);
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

  std::unique_ptr<icu::PluralRules> rules_;
};

PluralRuleCache::PluralRuleCache() = default;
PluralRuleCache::~PluralRuleCache() = default;

PluralCategory PluralRuleCache::categoryFor(const std::string& languageTag, std::int64_t count) {
  NSLockGuard guard(lock_);
  auto found = rulesByLanguage_.find(languageTag);
  if (found == rulesByLanguage_.end()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(languageTag, status);
    std::unique_ptr<icu::PluralRules> rules;
    if (U_SUCCESS(status)) {
      rules.reset(icu::PluralRules::forLocale(locale, status));
      if (U_FAILURE(status)) rules.reset();
    }
    found = rulesByLanguage_.emplace(languageTag, std::make_unique<Rules>(std::move(rules))).first;
  }
  // PluralRules is only read after it is made; selecting under the lock keeps
  // the map's nodes stable without relying on ICU's const-thread-safety.
  return found->second->categoryFor(count);
}
