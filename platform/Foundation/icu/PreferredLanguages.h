// The person's preferred languages, read from the POSIX locale environment
// the way gettext reads it, as BCP 47 language tags, most preferred first.
// Everything here is a pure function of the environment it is given and keeps
// no state; current() reads the process environment and is safe on any thread
// as long as nothing changes the environment at the same time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace PreferredLanguages {

// Reads one environment variable by name; nothing when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The language tag for one POSIX locale name: the codeset (".UTF-8") and the
// modifier ("@euro") are dropped, "_" becomes "-" ("pt_BR" -> "pt-BR"), and
// Chinese names become the script form the string tables use ("zh_CN",
// "zh_SG" and plain "zh" -> "zh-Hans"; "zh_TW", "zh_HK", "zh_MO" ->
// "zh-Hant"); withdrawn language codes become the current ones ("iw" ->
// "he", "in" -> "id", "ji" -> "yi"). Nothing for "C", "POSIX" (with or
// without a codeset), an empty name or one that is not
// language[_Script][_REGION].
std::optional<std::string> languageTagFromLocaleName(std::string_view localeName);

// The preferred languages from `environment`. The locale is the first
// non-empty of LC_ALL, LC_MESSAGES and LANG; when it is unset or exactly "C"
// or "POSIX" the list is empty (the development language applies) and
// LANGUAGE is ignored, as gettext ignores it. Otherwise (including
// "C.UTF-8") the list is LANGUAGE's colon-separated entries in order,
// followed by the locale's own language if it names one; entries that name
// no language are skipped and repeats are dropped.
std::vector<std::string> fromEnvironment(const EnvironmentReader& environment);

// fromEnvironment over the process's environment.
std::vector<std::string> current();

// The tags to try, in order, for one preferred language: the tag itself, then
// its parents as CLDR's locale data gives them ("pt-AO" -> "pt-PT" -> "pt",
// "es-MX" -> "es-419" -> "es"), which for most regions is the tag with its
// region dropped ("pt-BR" -> "pt"). A script is kept, because a reader of one
// script cannot read the other ("zh-Hant-TW" -> "zh-Hant", never "zh"),
// except that "zh-Hans" also tries plain "zh". A bare "zh" or "pt" also tries
// the form that bare name means on the platform ("zh-Hans", "pt-BR"). Only a
// tag with a region consults CLDR's data, through ICU, which is then loaded;
// without ICU the region is simply dropped.
std::vector<std::string> fallbackChain(std::string_view languageTag);

}  // namespace PreferredLanguages
