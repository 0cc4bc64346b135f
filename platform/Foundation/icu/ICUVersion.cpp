// ICU's version, read from ICU's own u_getVersion.
#include <cstdint>
#include <string>

#include "platform/Foundation/PlatformLibraries.h"
#include "platform/Foundation/icu/ICULibrary.h"

std::string ICULibraryVersion() {
  using GetVersion = void (*)(std::uint8_t version[4]);
  auto getVersion = reinterpret_cast<GetVersion>(loadICUFunction("u_getVersion"));
  if (getVersion == nullptr) return "not available";
  std::uint8_t parts[4] = {};
  getVersion(parts);
  std::size_t shown = 4;
  while (shown > 2 && parts[shown - 1] == 0) --shown;
  std::string text;
  for (std::size_t index = 0; index < shown; ++index) {
    if (index > 0) text += '.';
    text += std::to_string(parts[index]);
  }
  return text;
}
