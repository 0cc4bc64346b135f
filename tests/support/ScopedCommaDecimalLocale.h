// Puts LC_NUMERIC in a locale whose decimal point is a comma for the life of
// the object, built with localedef into a temporary directory; the previous
// locale comes back and the directory goes when it is destroyed. The C locale
// is process-wide: use it only while no other thread formats or reads numbers.
#pragma once

#include <clocale>
#include <cstdlib>
#include <string>

class ScopedCommaDecimalLocale {
 public:
  ScopedCommaDecimalLocale() {
    char directory[] = "/tmp/ravelwick-locale.XXXXXX";
    if (mkdtemp(directory) == nullptr) return;
    directory_ = directory;
    const std::string command =
        "localedef -i de_DE -f UTF-8 " + directory_ + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    built_ = true;
    setenv("LOCPATH", directory_.c_str(), 1);
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    restore_ = previous ? previous : "C";
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~ScopedCommaDecimalLocale() {
    if (built_) {
      std::setlocale(LC_NUMERIC, restore_.c_str());
      unsetenv("LOCPATH");
    }
    if (!directory_.empty()) std::system(("rm -rf " + directory_).c_str());
  }
  ScopedCommaDecimalLocale(const ScopedCommaDecimalLocale&) = delete;
  ScopedCommaDecimalLocale& operator=(const ScopedCommaDecimalLocale&) = delete;

  // False when localedef cannot build the locale here: the test should skip.
  bool built() const { return built_; }
  // True when the comma locale is in force.
  bool active() const { return active_; }

 private:
  std::string directory_;
  std::string restore_;
  bool built_ = false;
  bool active_ = false;
};
