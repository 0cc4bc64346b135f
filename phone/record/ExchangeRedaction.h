// What of an exchange's record the phone writes where others read it (the
// HAR file, standard error): the values of the header fields that carry
// credentials or cookies become a fixed placeholder, and so does a URL's user
// information, as browsers' sanitized HAR export writes them. A field keeps
// its name, so the reader still sees that it was sent. Pure functions, safe
// on any thread.
#pragma once

#include <string>
#include <string_view>

namespace ExchangeRedaction {

inline constexpr char kPlaceholder[] = "REDACTED";

// Authorization, Proxy-Authorization, Cookie and Set-Cookie, in any case.
bool isSecretField(std::string_view name);

// What may be written of the field `name` with `value`: the placeholder for
// a secret field; otherwise the value, with its user information replaced
// when it is a URL (a Location, a Content-Location).
std::string fieldValue(std::string_view name, std::string_view value);

// `url` with the user information of its authority (all before the last '@'
// that precedes the path) replaced by the placeholder; a text with no
// authority ("scheme://" or "//" at its start) is returned as it is.
std::string url(std::string_view url);

}  // namespace ExchangeRedaction
