#include "platform/Foundation/icu/ICULibrary.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <string>

// ICU is loaded on the first lookup that needs it, not at process start:
// most pushes are shown in the development language or in one whose banner
// does not vary by count, and a cold start would otherwise pay for mapping
// and relocating ICU's libraries (about 2 ms and 1.6 MiB measured). The entry
// points carry ICU's version suffix ("uplrules_open_72"), taken from the
// headers this file is compiled against.
void* loadICUFunction(const char* name) {
#define RAVELWICK_ICU_TEXT_(name) #name
#define RAVELWICK_ICU_TEXT(name) RAVELWICK_ICU_TEXT_(name)
  static void* const library =
      dlopen("libicui18n.so." RAVELWICK_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  const std::string versioned = std::string(name) + "_" RAVELWICK_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);
#undef RAVELWICK_ICU_TEXT
#undef RAVELWICK_ICU_TEXT_
  // dlsym on the library's handle also searches its dependencies, where the
  // common functions (libicuuc) live.
  return dlsym(library, versioned.c_str());
}
