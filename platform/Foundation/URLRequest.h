// What the platform's HTTP client sends and what it reports back: plain
// values, copied freely and safe to read from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Foundation/URL.h"

// What to send. Only "https" is ever spoken.
struct URLRequest {
  explicit URLRequest(URL url) : url(std::move(url)) {}

  // Adds or replaces one header field set by the program.
  void setValue(std::string value, const std::string& field);

  URL url;
  std::string httpMethod = "GET";
  std::vector<std::pair<std::string, std::string>> allHTTPHeaderFields;
  std::optional<std::string> httpBody;
  // What timeoutInterval holds unless set, and what a session takes in place
  // of one that is not a positive, finite interval.
  static constexpr std::chrono::seconds kDefaultTimeoutInterval{60};

  // The transfer fails when no data has moved for this long, in any phase.
  std::chrono::duration<double> timeoutInterval = kDefaultTimeoutInterval;
};

class URLResponse {
 public:
  virtual ~URLResponse() = default;
};

class HTTPURLResponse final : public URLResponse {
 public:
  explicit HTTPURLResponse(long statusCode) : statusCode_(statusCode) {}
  long statusCode() const { return statusCode_; }

 private:
  long statusCode_;
};

// Why a transfer ended without a response. Callers of this platform never
// need to look; it exists for diagnostics and tests of the session itself.
enum class URLError {
  cancelled,
  timedOut,
  badURL,
  cannotConnect,
  secureConnectionFailed,
  networkConnectionLost,
  responseTooLarge,
  unsupportedURL,
  tooManyRedirects,
  other,
};

// Header field names compare without regard to ASCII case.
bool equalsIgnoringASCIICase(std::string_view left, std::string_view right);
