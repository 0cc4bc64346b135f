// The platform's JSON reader and writer, on nlohmann-json. Both are pure
// functions, safe on any thread; neither throws, logs or keeps state. Failure
// is an empty optional and never carries a reason.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A decoded JSON value: the platform's dictionaries, arrays, texts and numbers.
// Objects keep their keys sorted; keys are always texts.
using JSONValue = nlohmann::json;

namespace JSONSerialization {

// Deepest nesting of objects and arrays that JSONObjectWithData accepts.
inline constexpr std::size_t kMaximumDepth = 512;

// Encodes `object` compactly: no whitespace between tokens, non-ASCII text as
// UTF-8, only the escapes JSON requires. Nothing when a text in it is not valid
// UTF-8.
std::optional<std::string> dataWithJSONObject(const JSONValue& object);

// Feeds `data` to `events`, nlohmann-json's SAX interface, under the reader's
// rules: one strict RFC 8259 text, no raw NUL byte anywhere (the library would
// take one for the end of input). True when the whole text was read and no
// event asked to stop. Lets a caller keep only what it needs of a document.
template <typename Events>
bool readEvents(std::string_view data, Events& events) {
  if (data.find('\0') != std::string_view::npos) return false;
  try {
    return JSONValue::sax_parse(data, &events, JSONValue::input_format_t::json,
                                /*strict=*/true);
  } catch (const JSONValue::exception&) {
    return false;
  }
}

// Parses `data` as one JSON text (RFC 8259) whose top level is an object or an
// array. Nothing on a syntax error, invalid UTF-8, trailing bytes, a bare
// scalar at the top, or nesting deeper than `maximumDepth`.
std::optional<JSONValue> JSONObjectWithData(std::string_view data,
                                            std::size_t maximumDepth = kMaximumDepth);

}  // namespace JSONSerialization
