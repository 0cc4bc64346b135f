// The record of one wake push and the seen exchange it drives. A Receipt is
// an immutable value; `send` needs it only while it runs. The exchange's
// completion runs exactly once, on the HTTP session's callback thread, with
// the server's waiting count or with nothing, and the transfer keeps it alive
// until then.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/OnceCallback.h"
#include "platform/Foundation/URL.h"
#include "platform/Foundation/URLSession.h"

// The server's number of waiting texts; empty when the exchange gave nothing
// usable.
using WaitingCount = std::optional<std::int64_t>;
using WaitingCountCompletion = OnceCallback<void(WaitingCount waiting)>;

class Receipt {
 public:
  // The path every seen report goes to, appended to the push's origin.
  static constexpr const char* kSeenPath = "/api/v1/wake/seen";
  // The request fails when no data has moved for this long.
  static constexpr std::chrono::seconds kTimeoutInterval{10};

  // A receipt when `userInfo` describes a wake push: "rvk" is exactly "wake",
  // "o" is a text, "d" and "r" are non-empty texts, and "o" followed by the
  // seen path parses as a URL whose scheme is exactly "https". Nothing
  // otherwise, without saying why.
  static std::optional<Receipt> fromUserInfo(const JSONValue& userInfo);

  // Posts the seen report and returns the running transfer. `done` may run
  // before this returns.
  std::shared_ptr<URLSessionDataTask> send(WaitingCountCompletion done) const;

  // The compact JSON body {"d": device, "r": id}; nothing if it cannot be
  // encoded.
  std::optional<std::string> requestBody() const;

  // The waiting count a reply carries: status exactly 200 and a JSON object
  // whose "waiting" is a whole number within the signed 64-bit range.
  static WaitingCount waitingCount(const std::optional<std::string>& data,
                                   const URLResponse* response);

  const URL& url() const { return url_; }
  const std::string& device() const { return device_; }
  const std::string& id() const { return id_; }

 private:
  Receipt(URL url, std::string device, std::string id)
      : url_(std::move(url)), device_(std::move(device)), id_(std::move(id)) {}

  URL url_;
  std::string device_;
  std::string id_;
};
