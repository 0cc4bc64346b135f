/*
 * Joins the phone's name and version with one line per library; the std::string that begins each
 * expression makes + join text, since two C strings cannot be added.
 */
#include "phone/cli/VersionText.h"

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>

#include "platform/Foundation/BundleVersion.h"
#include "platform/Foundation/PlatformLibraries.h"

std::string versionText() {
  std::string text = std::string(kBundleName) + " " + kBundleVersion + "\n";
  text += std::string("libcurl ") + curl_version_info(CURLVERSION_NOW)->version + "\n";
  text += std::string("OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING) + "\n";
  text += std::string("libnghttp2 ") + nghttp2_version(0)->version_str + "\n";
  text += "ICU " + ICULibraryVersion() + "\n";
  return text;
}
