#include "phone/cli/VersionText.h"

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>

#include <cstdint>

#include "platform/Foundation/BundleVersion.h"
#include "platform/Foundation/icu/ICULibrary.h"

namespace {

// ICU's own version as ICU prints it: major.minor, then the further parts
// up to the last that is not zero.
std::string icuVersion() {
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

}  // namespace

std::string versionText() {
  std::string text = std::string(kBundleName) + " " + kBundleVersion + "\n";
  text += std::string("libcurl ") + curl_version_info(CURLVERSION_NOW)->version + "\n";
  text += std::string("OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING) + "\n";
  text += std::string("libnghttp2 ") + nghttp2_version(0)->version_str + "\n";
  text += "ICU " + icuVersion() + "\n";
  return text;
}
