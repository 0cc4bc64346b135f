// The extension's bundle and its localized-string lookup. A Bundle is
// immutable after construction and safe to use from any thread; a missing or
// unreadable string table never fails a lookup, it only leaves the key
// untranslated. The string table is read on the first lookup that needs it,
// at most once per Bundle (copies share it); it is never read for a person
// who reads English, and plural rules are loaded only for languages whose
// translation varies by count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Bundle {
 public:
  // The running extension's bundle: its resource directory as
  // `resourceDirectoryOf` finds it from the executable's real path. When the
  // executable's directory cannot be found it has no string table (every
  // lookup keeps the key). It lives until the process ends and is never
  // destroyed.
  static const Bundle& main();

  // The resources of the program at `executable` (an absolute, real path):
  // the "Resources" folder beside it where there is one (a build tree), else
  // "share/ravelwickwake" of the prefix it is installed under
  // (<prefix>/bin/RavelwickWake reads <prefix>/share/ravelwickwake), so an
  // installed program finds its own wherever the prefix is.
  static std::filesystem::path resourceDirectoryOf(const std::filesystem::path& executable);

  // The bundle whose table is read from `resourceDirectory`, which must be
  // absolute: an empty or relative one gives a bundle without a table, so
  // that nothing is ever read from the working directory.
  explicit Bundle(std::filesystem::path resourceDirectory);

  // Looks `key` up in the default table for the process's current locale and
  // returns the translation with `argument` formatted into it ("%lld"
  // becomes the argument in plain decimal digits). Without a translation the
  // key itself is returned, with the argument filled in the same way.
  std::string localizedString(const std::string& key,
                              std::optional<std::int64_t> argument = std::nullopt) const;

  // The same lookup for an explicit list of BCP 47 language tags, most
  // preferred first, instead of the process's locale. Never throws.
  //
  // The keys are English text. The first preferred language (each tried with
  // its region dropped) that the table translates `key` into wins; reaching
  // English, in any region, or the table's source language first means the
  // key's own text, and for English the table is not even read. When the
  // translation varies by
  // count, `argument` picks the variant by the language's CLDR plural rules,
  // with "other" standing in for a missing category. Without `argument` the
  // text is returned as written; with it, "%lld", "%ld", "%d" (each also as
  // "%1$...") become the argument in ASCII digits and "%%" becomes "%".
  std::string localizedString(const std::string& key, std::optional<std::int64_t> argument,
                              const std::vector<std::string>& preferredLanguages) const;

  // Does now what the first lookups for the process's locale would do: reads
  // the string table and loads the plural rules of the preferred languages
  // (each through its fallback chain). For a person who reads English first
  // it does nothing, as those lookups read nothing.
  void preload() const;

 private:
  class StringTable;  // The lazily read table and its plural rules.

  std::filesystem::path resourceDirectory_;
  std::shared_ptr<StringTable> stringTable_;
};
