/*
 * Decides by a field's name whether its whole value is replaced, and otherwise passes the value
 * through url, which rewrites only the part of an authority before its '@'. Text in which no such
 * part is found comes back unchanged, so callers can pass values that are not URLs.
 */
#include "phone/record/ExchangeRedaction.h"

#include <strings.h>

namespace ExchangeRedaction {
namespace {

bool sameName(std::string_view name, std::string_view known) {
  // The sizes are compared first because a string_view need not end in a NUL: equal sizes keep
  // strncasecmp inside both texts.
  return name.size() == known.size() && ::strncasecmp(name.data(), known.data(), name.size()) == 0;
}

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of `text` starts, or npos when it has none.
std::size_t authorityStart(std::string_view text) {
  if (text.substr(0, 2) == "//") return 2;
  std::size_t index = 0;
  while (index < text.size() && isSchemeCharacter(text[index], index == 0)) ++index;
  if (index == 0 || text.substr(index, 3) != "://") return std::string_view::npos;
  return index + 3;
}

}  // namespace

bool isSecretField(std::string_view name) {
  for (const std::string_view secret :
       {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"}) {
    if (sameName(name, secret)) return true;
  }
  return false;
}

std::string fieldValue(std::string_view name, std::string_view value) {
  if (isSecretField(name)) return kPlaceholder;
  return url(value);
}

std::string url(std::string_view text) {
  // Leading blanks are not part of a URL, but a reader would skip them.
  const std::size_t blanks = std::min(text.find_first_not_of(" \t"), text.size());
  const std::size_t start = authorityStart(text.substr(blanks));
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t authority = blanks + start;
  const std::size_t end = std::min(text.find_first_of("/?#", authority), text.size());
  const std::size_t at = text.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, authority)) + kPlaceholder +
         std::string(text.substr(authority + at));
}

}  // namespace ExchangeRedaction
