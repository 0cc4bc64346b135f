// A text from outside (a push's member, a reply's body) as a diagnosis
// quotes it: in double quotes, on one line, at most a given number of bytes.
// A pure function, safe on any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

// `text` in double quotes: control characters become spaces, and a cut after
// `mostBytes` says so with "…". A cut may fall inside a UTF-8 sequence; the
// shown line's writer replaces what is left of it.
inline std::string quotedOnOneLine(std::string_view text, std::size_t mostBytes) {
  std::string quoted = "\"";
  for (std::size_t at = 0; at < std::min(text.size(), mostBytes); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    quoted.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  }
  if (text.size() > mostBytes) quoted += "…";
  return quoted + "\"";
}
