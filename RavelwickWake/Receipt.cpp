#include "RavelwickWake/Receipt.h"

namespace {

// The text under `key`, or nothing when it is missing or not a text.
const std::string* textMember(const JSONValue& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return nullptr;
  return member->get_ptr<const std::string*>();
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
  // Only the one member is kept, however large the rest of the reply is.
  const std::optional<JSONMember> waiting = JSONSerialization::topLevelMember(*data, "waiting");
  if (!waiting || waiting->type != JSONMember::Type::number) return std::nullopt;
  return JSONSerialization::exactInt64(waiting->text);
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
