#include "platform/JSONSerialization.h"

namespace JSONSerialization {
namespace {

// nlohmann-json's own DOM builder, with a cap on nesting. Returning false from
// any event stops the parse at once, so a hostile document costs at most
// `maximumDepth` levels of work before it is refused.
class DepthLimitedBuilder {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<JSONValue>;
  using number_integer_t = JSONValue::number_integer_t;
  using number_unsigned_t = JSONValue::number_unsigned_t;
  using number_float_t = JSONValue::number_float_t;
  using string_t = JSONValue::string_t;
  using binary_t = JSONValue::binary_t;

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

}  // namespace JSONSerialization
