#include "platform/Foundation/JSONSerialization.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace JSONSerialization {
namespace {

// nlohmann-json's own DOM builder, with a cap on nesting. Returning false from
// any event stops the parse at once, so a hostile document costs at most
// `maximumDepth` levels of work before it is refused.
class DepthLimitedBuilder : public JSONEventTypes {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<JSONValue>;

  DepthLimitedBuilder(JSONValue& result, std::size_t maximumDepth)
      : builder_(result, /*allow_exceptions_=*/false), maximumDepth_(maximumDepth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(string_t& value) { return builder_.string(value); }
  bool binary(binary_t& value) { return builder_.binary(value); }
  bool key(string_t& value) { return builder_.key(value); }
  bool start_object(std::size_t elements) { return enter() && builder_.start_object(elements); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  bool enter() { return ++depth_ <= maximumDepth_; }

  Builder builder_;
  std::size_t maximumDepth_;
  std::size_t depth_ = 0;
};

// Checks a whole document as DepthLimitedBuilder would, but keeps only the
// member `key` of the top-level object. A top level that is not an object
// ends the read at once, since nothing can come of it.
class MemberReader : public JSONEventTypes {
 public:
  using Type = JSONMember::Type;

  MemberReader(std::string_view key, std::size_t maximumDepth)
      : key_(key), maximumDepth_(maximumDepth) {}

  std::optional<JSONMember> takeMember() { return std::move(member_); }

  bool null() {
    if (atMember()) member_ = JSONMember{Type::null, false, {}};
    return afterScalar();
  }
  bool boolean(bool value) {
    if (atMember()) member_ = JSONMember{Type::boolean, value, {}};
    return afterScalar();
  }
  bool number_integer(number_integer_t value) {
    if (atMember()) member_ = JSONMember{Type::number, false, std::to_string(value)};
    return afterScalar();
  }
  bool number_unsigned(number_unsigned_t value) {
    if (atMember()) member_ = JSONMember{Type::number, false, std::to_string(value)};
    return afterScalar();
  }
  bool number_float(number_float_t, const string_t& text) {
    if (atMember()) member_ = JSONMember{Type::number, false, asWritten(text)};
    return afterScalar();
  }
  bool string(string_t& value) {
    if (atMember()) member_ = JSONMember{Type::string, false, std::move(value)};
    return afterScalar();
  }
  bool binary(binary_t&) { return afterScalar(); }  // JSON text has none.
  bool key(string_t& name) {
    nextIsMember_ = depth_ == 1 && name == key_;
    return true;
  }
  bool start_object(std::size_t) { return enter(Type::object); }
  bool start_array(std::size_t) { return enter(Type::array); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // The library hands a fractional number over with the C locale's decimal
  // point in place of the '.' the document has; the grammar leaves no other
  // character that could be the point.
  static std::string asWritten(std::string text) {
    for (char& c : text) {
      const bool kept = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E';
      if (!kept) c = '.';
    }
    return text;
  }

  bool atMember() const { return depth_ == 1 && nextIsMember_; }

  bool afterScalar() {
    nextIsMember_ = false;
    return depth_ != 0;  // A bare scalar at the top.
  }
  bool enter(Type type) {
    if (depth_ == 0 && type != Type::object) return false;
    if (atMember()) member_ = JSONMember{type, false, {}};
    nextIsMember_ = false;
    return ++depth_ <= maximumDepth_;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::string_view key_;
  std::size_t maximumDepth_;
  std::size_t depth_ = 0;
  bool nextIsMember_ = false;
  std::optional<JSONMember> member_;
};

}  // namespace

std::optional<std::string> dataWithJSONObject(const JSONValue& object) {
  try {
    return object.dump();
  } catch (const JSONValue::exception&) {
    return std::nullopt;  // A text that is not valid UTF-8.
  }
}

std::optional<JSONValue> JSONObjectWithData(std::string_view data, std::size_t maximumDepth) {
  JSONValue result;
  DepthLimitedBuilder builder(result, maximumDepth);
  if (!readEvents(data, builder)) return std::nullopt;
  if (!result.is_object() && !result.is_array()) return std::nullopt;
  return result;
}

std::optional<JSONMember> topLevelMember(std::string_view data, std::string_view key,
                                         std::size_t maximumDepth) {
  MemberReader reader(key, maximumDepth);
  if (!readEvents(data, reader)) return std::nullopt;
  return reader.takeMember();
}

std::optional<std::int64_t> exactInt64(std::string_view text) {
  const auto isDigitAt = [&text](std::size_t at) {
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
  };
  const auto digitsFrom = [&isDigitAt](std::size_t at) {
    while (isDigitAt(at)) ++at;
    return at;
  };

  // Split along the grammar: -? int (. frac)? ([eE] [+-]? exp)?
  std::size_t index = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++index;
  const std::string_view integer = text.substr(index, digitsFrom(index) - index);
  if (integer.empty() || (integer.size() > 1 && integer[0] == '0')) return std::nullopt;
  index += integer.size();
  std::string_view fraction;
  if (index < text.size() && text[index] == '.') {
    ++index;
    fraction = text.substr(index, digitsFrom(index) - index);
    if (fraction.empty()) return std::nullopt;
    index += fraction.size();
  }
  long long exponent = 0;
  if (index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
    ++index;
    const bool negativeExponent = index < text.size() && text[index] == '-';
    if (index < text.size() && (text[index] == '-' || text[index] == '+')) ++index;
    if (!isDigitAt(index)) return std::nullopt;
    // Past the length of any text, so clamping never changes the verdict.
    constexpr long long kExponentBound = 1'000'000'000'000'000;
    for (; isDigitAt(index); ++index)
      exponent = std::min(exponent * 10 + (text[index] - '0'), kExponentBound);
    if (negativeExponent) exponent = -exponent;
  }
  if (index != text.size()) return std::nullopt;

  // The integer and fraction digits as one run, the point after `integer`.
  const std::size_t count = integer.size() + fraction.size();
  const auto digitAt = [&integer, &fraction](std::size_t at) {
    return at < integer.size() ? integer[at] : fraction[at - integer.size()];
  };
  std::size_t first = 0;
  while (first < count && digitAt(first) == '0') ++first;
  if (first == count) return 0;  // 0, -0.0, 0e7, ...
  std::size_t last = count - 1;
  while (digitAt(last) == '0') --last;

  // Digits before the point, counted from the first significant one.
  const long long wholeDigits =
      static_cast<long long>(integer.size()) + exponent - static_cast<long long>(first);
  const auto significant = static_cast<long long>(last - first + 1);
  if (significant > wholeDigits) return std::nullopt;  // A fraction is left.
  if (wholeDigits > 19) return std::nullopt;           // At least 10^19.

  std::uint64_t magnitude = 0;  // Below 10^19, so it cannot overflow.
  for (long long position = 0; position < wholeDigits; ++position) {
    const int digit =
        position < significant ? digitAt(first + static_cast<std::size_t>(position)) - '0' : 0;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit);
  }
  constexpr auto kMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMaximum + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == kMaximum + 1 ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(magnitude);
}

}  // namespace JSONSerialization
