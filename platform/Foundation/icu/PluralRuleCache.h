// The CLDR plural category of a count in a language, from ICU's plural rules.
// A language's rules are loaded on its first use and kept for the life of the
// cache, so languages that are never asked about cost nothing. Safe to use
// from any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/ThreadAnnotations.h"
#include "platform/Foundation/icu/StringCatalog.h"

class PluralRuleCache {
 public:
  PluralRuleCache();
  ~PluralRuleCache();
  PluralRuleCache(const PluralRuleCache&) = delete;
  PluralRuleCache& operator=(const PluralRuleCache&) = delete;

  // The category of the integer `count` in `languageTag` (BCP 47). "other"
  // when ICU has no rules for the language or cannot load them.
  PluralCategory categoryFor(const std::string& languageTag, std::int64_t count) EXCLUDES(lock_);

 private:
  class Rules;  // One language's ICU rules; null rules mean "always other".

  NSLock lock_;
  std::map<std::string, std::unique_ptr<Rules>> rulesByLanguage_ GUARDED_BY(lock_);
};
