#include "phone/PushService/DiagnosticText.h"

#include <ctime>

#include "platform/Foundation/JSONSerialization.h"

namespace DiagnosticText {

std::string quoted(std::string_view text) {
  const std::string_view kept = text.substr(0, kQuotedBytes);
  // A cut through a UTF-8 sequence leaves a broken tail: it is replaced,
  // like any other byte that is not UTF-8.
  std::string result =
      JSONValue(std::string(kept))
          .dump(-1, ' ', /*ensure_ascii=*/true, JSONValue::error_handler_t::replace);
  if (kept.size() < text.size()) {
    result += "… (" + std::to_string(text.size()) + " bytes)";
  }
  return result;
}

std::string utcTime(std::int64_t secondsSinceEpoch) {
  const auto time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  char text[32];
  if (static_cast<std::int64_t>(time) != secondsSinceEpoch ||
      ::gmtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return std::to_string(secondsSinceEpoch) + " s since the epoch";
  }
  return text;
}

std::string span(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) {
    const std::int64_t rest = seconds % 60;
    return std::to_string(seconds / 60) + " min" + (rest ? " " + std::to_string(rest) + " s" : "");
  }
  const std::int64_t minutes = seconds / 60 % 60;
  return std::to_string(seconds / 3600) + " h" +
         (minutes ? " " + std::to_string(minutes) + " min" : "");
}

}  // namespace DiagnosticText
