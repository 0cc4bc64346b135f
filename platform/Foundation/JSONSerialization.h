// The platform's JSON reader and writer, on nlohmann-json, and the exact
// reading of a number's text. All are pure functions, safe on any thread; none
// throws, logs or keeps state. Failure is an empty optional and never carries a
// reason.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A decoded JSON value: the platform's dictionaries, arrays, texts and numbers.
// Objects keep their keys sorted; keys are always texts.
using JSONValue = nlohmann::json;

// The value types nlohmann-json's SAX interface hands to its events, under
// the names the interface uses. An events class for readEvents derives from
// this rather than naming them again.
struct JSONEventTypes {
  using number_integer_t = JSONValue::number_integer_t;
  using number_unsigned_t = JSONValue::number_unsigned_t;
  using number_float_t = JSONValue::number_float_t;
  using string_t = JSONValue::string_t;
  using binary_t = JSONValue::binary_t;
};

// One member of an object as `topLevelMember` reports it: its type and, for a
// scalar, its value. Nothing inside a container is ever kept.
struct JSONMember {
  enum class Type { null, boolean, number, string, array, object };

  Type type = Type::null;
  bool boolean = false;  // For kBoolean.
  // For kNumber, the number's JSON text: as written when it has a fraction or
  // an exponent, the integer's shortest digits otherwise (so -0 reads "0").
  // For kString, the decoded text.
  std::string text;
};

namespace JSONSerialization {

// Deepest nesting of objects and arrays that JSONObjectWithData accepts.
inline constexpr std::size_t kMaximumDepth = 512;

// Encodes `object` compactly: no whitespace between tokens, non-ASCII text as
// UTF-8, only the escapes JSON requires. Nothing when a text in it is not valid
// UTF-8.
std::optional<std::string> dataWithJSONObject(const JSONValue& object);

// Parses `data` as one JSON text (RFC 8259) whose top level is an object or an
// array. Nothing on a syntax error, invalid UTF-8, trailing bytes, a bare
// scalar at the top, or nesting deeper than `maximumDepth`.
std::optional<JSONValue> JSONObjectWithData(std::string_view data,
                                            std::size_t maximumDepth = kMaximumDepth);

// Reads `data` under the same rules as JSONObjectWithData and keeps only the
// member `key` of its top-level object (the last one, if the key repeats).
// The rest of the document is checked and dropped as it streams past, so no
// tree is built whatever its size. Nothing when the document is refused, its
// top level is not an object (the read ends there at once) or it has no such
// member.
std::optional<JSONMember> topLevelMember(std::string_view data, std::string_view key,
                                         std::size_t maximumDepth = kMaximumDepth);

// Feeds `data` to `events`, nlohmann-json's SAX interface, under the reader's
// rules: one strict RFC 8259 text, no raw NUL byte anywhere (the library would
// take one for the end of input). True when the whole text was read and no
// event asked to stop. Lets a caller keep only what it needs of a document;
// the events bound its nesting.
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

// The number whose JSON text (RFC 8259 number grammar, '.' as the point) is
// `numberText`, when it is exactly a whole number within the signed 64-bit
// range. Judged on the decimal digits themselves, never through a double, so
// 2.0 and 1e3 are whole while 2.0000000000000000001 is not and
// -9223372036854775809 does not fit. Independent of the C locale. Nothing for
// text outside the grammar.
std::optional<std::int64_t> exactInt64(std::string_view numberText);

}  // namespace JSONSerialization
