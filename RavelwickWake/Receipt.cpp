#include "RavelwickWake/Receipt.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace {

// The text under `key`, or nothing when it is missing or not a text.
const std::string* textMember(const JSONValue& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return nullptr;
  return member->get_ptr<const std::string*>();
}

// A JSON number's text as a signed 64-bit integer, when it is a whole
// number within range. Judged on the text itself, so that rounding to a
// double can neither make 2.0000000000000000001 whole nor let
// -9223372036854775809 fit. The text has already passed the JSON grammar;
// the library writes the C locale's decimal point into it, so any character
// other than a digit or an exponent mark after the integer digits is taken
// for the point. Text that does not fit this shape is nothing.
WaitingCount wholeNumberFromText(std::string_view text) {
  std::size_t index = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++index;
  const auto isDigit = [&text, &index] {
    return index < text.size() && text[index] >= '0' && text[index] <= '9';
  };

  std::string digits;  // Integer and fraction digits, without the point.
  while (isDigit()) digits.push_back(text[index++]);
  long long pointPosition = static_cast<long long>(digits.size());
  const auto isExponentMark = [&text, &index] {
    return index < text.size() && (text[index] == 'e' || text[index] == 'E');
  };
  if (index < text.size() && !isExponentMark()) {
    ++index;  // The decimal point, whatever the locale spells it as.
    while (isDigit()) digits.push_back(text[index++]);
  }
  if (isExponentMark()) {
    ++index;
    const bool negativeExponent = index < text.size() && text[index] == '-';
    if (index < text.size() && (text[index] == '-' || text[index] == '+')) ++index;
    long long exponent = 0;
    constexpr long long kExponentBound = 1'000'000'000;  // Far past any 64-bit value.
    while (isDigit()) exponent = std::min(exponent * 10 + (text[index++] - '0'), kExponentBound);
    pointPosition += negativeExponent ? -exponent : exponent;
  }
  if (index != text.size() || digits.empty()) return std::nullopt;

  const std::size_t firstSignificant = digits.find_first_not_of('0');
  if (firstSignificant == std::string::npos) return 0;  // 0, -0.0, 0e7, ...
  const std::size_t lastSignificant = digits.find_last_not_of('0');
  pointPosition -= static_cast<long long>(firstSignificant);
  const auto significantCount = static_cast<long long>(lastSignificant - firstSignificant + 1);
  if (significantCount > pointPosition) return std::nullopt;  // A fraction is left.
  if (pointPosition > 19) return std::nullopt;                // At least 10^19.

  std::uint64_t magnitude = 0;  // Below 10^19, so it cannot overflow.
  for (long long position = 0; position < pointPosition; ++position) {
    const long long digitIndex = static_cast<long long>(firstSignificant) + position;
    const int digit =
        position < significantCount ? digits[static_cast<std::size_t>(digitIndex)] - '0' : 0;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit);
  }
  constexpr auto kMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMaximum + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return magnitude == kMaximum + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Reads a reply body as the platform's JSON reader would (strict RFC 8259,
// nesting bounded) but keeps nothing except the top-level "waiting" member:
// the rest of the document is checked and dropped as it streams past, so even
// the largest accepted reply costs next to no memory. A top level that is not
// an object ends the read at once, since nothing can come of it.
class WaitingMemberReader {
 public:
  using string_t = JSONValue::string_t;
  using binary_t = JSONValue::binary_t;

  // The count, when the whole body was read and its top-level object held a
  // usable "waiting" (the last one, if the key repeats).
  WaitingCount result() const { return waiting_; }

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(JSONValue::number_integer_t value) { return scalar(value); }
  bool number_unsigned(JSONValue::number_unsigned_t value) {
    constexpr auto kMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return scalar(value <= kMaximum ? WaitingCount(static_cast<std::int64_t>(value))
                                    : std::nullopt);
  }
  bool number_float(JSONValue::number_float_t, const string_t& text) {
    return scalar(atWaiting() ? wholeNumberFromText(text) : std::nullopt);
  }
  bool string(string_t&) { return scalar(std::nullopt); }
  bool binary(binary_t&) { return scalar(std::nullopt); }
  bool key(string_t& name) {
    nextIsWaiting_ = depth_ == 1 && name == "waiting";
    return true;
  }
  bool start_object(std::size_t) { return enter(/*isObject=*/true); }
  bool start_array(std::size_t) { return enter(/*isObject=*/false); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  bool atWaiting() const { return depth_ == 1 && nextIsWaiting_; }

  bool scalar(WaitingCount value) {
    if (depth_ == 0) return false;  // A bare scalar at the top.
    if (atWaiting()) waiting_ = value;
    nextIsWaiting_ = false;
    return true;
  }
  bool enter(bool isObject) {
    if (depth_ == 0 && !isObject) return false;  // An array at the top.
    if (atWaiting()) waiting_ = std::nullopt;    // "waiting" holds a container.
    nextIsWaiting_ = false;
    return ++depth_ <= JSONSerialization::kMaximumDepth;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool nextIsWaiting_ = false;
  WaitingCount waiting_;
};

}  // namespace

std::optional<Receipt> Receipt::fromUserInfo(const JSONValue& userInfo) {
  if (!userInfo.is_object()) return std::nullopt;
  const std::string* marker = textMember(userInfo, "rvk");
  if (marker == nullptr || *marker != "wake") return std::nullopt;
  const std::string* origin = textMember(userInfo, "o");
  if (origin == nullptr) return std::nullopt;
  const std::string* device = textMember(userInfo, "d");
  if (device == nullptr || device->empty()) return std::nullopt;
  const std::string* id = textMember(userInfo, "r");
  if (id == nullptr || id->empty()) return std::nullopt;

  // Plain concatenation: the origin's own slashes are kept as they are.
  std::optional<URL> url = URL::parse(*origin + kSeenPath);
  if (!url || url->scheme() != "https") return std::nullopt;
  return Receipt(std::move(*url), *device, *id);
}

std::optional<std::string> Receipt::requestBody() const {
  return JSONSerialization::dataWithJSONObject(JSONValue{{"d", device_}, {"r", id_}});
}

WaitingCount Receipt::waitingCount(const std::optional<std::string>& data,
                                   const URLResponse* response) {
  const auto* httpResponse = dynamic_cast<const HTTPURLResponse*>(response);
  if (httpResponse == nullptr || httpResponse->statusCode() != 200) return std::nullopt;
  if (!data) return std::nullopt;
  WaitingMemberReader reader;
  if (!JSONSerialization::readEvents(*data, reader)) return std::nullopt;
  return reader.result();
}

std::shared_ptr<URLSessionDataTask> Receipt::send(WaitingCountCompletion done) const {
  URLRequest request(url_);
  request.timeoutInterval = kTimeoutInterval;
  request.httpMethod = "POST";
  request.setValue("application/json", "Content-Type");
  request.httpBody = requestBody();  // Sent without a body if it cannot be encoded.

  std::shared_ptr<URLSessionDataTask> task = URLSession::shared().dataTaskWithRequest(
      std::move(request), [done = std::move(done)](std::optional<std::string> data,
                                                   std::shared_ptr<const URLResponse> response,
                                                   std::optional<URLError>) mutable {
        // The transport's error is never looked at: no usable reply is all
        // that matters.
        std::move(done)(waitingCount(data, response.get()));
      });
  task->resume();
  return task;
}
