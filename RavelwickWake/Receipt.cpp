#include "RavelwickWake/Receipt.h"

#include <cmath>
#include <limits>

namespace {

// The text under `key`, or nothing when it is missing or not a text.
const std::string* textMember(const JSONValue& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return nullptr;
  return member->get_ptr<const std::string*>();
}

// A JSON number converted to a signed 64-bit integer only when the conversion
// is exact: no fraction, no overflow. Booleans are not numbers here.
WaitingCount exactInt64(const JSONValue& number) {
  if (number.is_number_integer() && !number.is_number_unsigned()) {
    return number.get<std::int64_t>();
  }
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (number.is_number_float()) {
    const double value = number.get<double>();
    // 2^63 is exactly representable; every double below it and at or above
    // -2^63 fits in int64.
    constexpr double kTwoToThe63 = 9223372036854775808.0;
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    if (value < -kTwoToThe63 || value >= kTwoToThe63) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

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
  const std::optional<JSONValue> reply = JSONSerialization::JSONObjectWithData(*data);
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto waiting = reply->find("waiting");
  if (waiting == reply->end()) return std::nullopt;
  return exactInt64(*waiting);
}

std::shared_ptr<URLSessionDataTask> Receipt::send(WaitingCountCompletion done) const {
  URLRequest request(url_);
  request.timeoutInterval = kTimeoutInterval;
  request.httpMethod = "POST";
  request.setValue("application/json", "Content-Type");
  request.httpBody = requestBody();  // Sent without a body if it cannot be encoded.

  std::shared_ptr<URLSessionDataTask> task = URLSession::shared().dataTaskWithRequest(
      std::move(request),
      [done = std::move(done)](std::optional<std::string> data,
                               std::shared_ptr<const URLResponse> response,
                               std::optional<URLError>) mutable {
        // The transport's error is never looked at: no usable reply is all
        // that matters.
        std::move(done)(waitingCount(data, response.get()));
      });
  task->resume();
  return task;
}
