// What became of one shown push and, when it was not rewritten, why: a pure
// function of what the phone itself saw while the push was out (the
// hand-over, the expiry warning, the extension's delivery with the record its
// HTTP session kept, the process's end, a stop signal), the push's payload and
// whether its receipt came before. It knows nothing of the extension's own
// code: an answer's body and a push's members are measured against the
// documented reply and wake push, to say what the server must fix. Safe on
// any thread; it keeps no reference to what it is given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/URLSessionTaskMetrics.h"

namespace PushOutcome {

enum class Code {
  rewritten,
  notForExtension,   // The push reaches no extension.
  noExchange,        // Delivered unchanged without a request.
  exchangeFailed,    // A request got no HTTP answer, or not the whole of one.
  exchangeAnswered,  // An answer other than 200 came; the push was shown as sent.
  noneWaiting,       // A 200 with a count below 1: shown as sent, as the rule says.
  replyUnusable,     // A 200 whose body does not read as the count.
  countNotShown,     // A 200 with a count of 1 or more, and the push shown as sent all the same.
  timeRanOut,        // Warned before it delivered.
  extensionEnded,    // The extension's process ended holding the push.
  phoneStopped,      // A stop signal showed it.
  maxValue = phoneStopped,  // Stays last: the count follows from it.
};
inline constexpr std::size_t kCodeCount = static_cast<std::size_t>(Code::maxValue) + 1;

// "rewritten", "not-for-extension", "no-exchange", ...
std::string_view name(Code code);

// What did not keep a push from being rewritten but is the wake server's to
// fix.
enum class WarningCode {
  redirectDroppedReport,      // A 301, 302 or 303 turned the POST into a GET without the report.
  contentTypeNotJSON,         // The answer's Content-Type is not JSON.
  receiptRepeated,            // An earlier wake push carried the same "r".
  originTrailingSlash,        // "o" ends in '/': the seen path follows a doubled slash.
  originQuery,                // "o" holds a query: the seen path lands in it.
  originFragment,             // "o" holds a fragment: the seen path is never sent.
  maxValue = originFragment,  // Stays last: the count follows from it.
};
inline constexpr std::size_t kWarningCodeCount =
    static_cast<std::size_t>(WarningCode::maxValue) + 1;

// "redirect-dropped-report", "content-type-not-json", ...
std::string_view name(WarningCode code);

struct Warning {
  WarningCode code;
  std::string detail;
};

// How the push came to be shown.
enum class Shown {
  atOnce,          // By the phone, without an extension: none may change it.
  tooLarge,        // By the phone: too large to hand to an extension.
  delivered,       // By the extension.
  afterGrace,      // By the phone, when nothing came within the grace after the warning.
  extensionEnded,  // By the phone, when the process holding it ended (or never started).
  phoneStopped,    // By the phone, on a stop signal.
};

struct Observed {
  Shown shown = Shown::atOnce;
  std::string_view sentBody;
  std::string_view shownBody;
  // How long the extension had had the push when it was warned; unset when
  // it was not warned.
  std::optional<std::chrono::milliseconds> warnedAfter;
  // The process's end as the phone reports it ("was killed by signal 9").
  std::string_view endedBecause;
  // The stop signal's name ("SIGTERM").
  std::string_view stopSignal;
  // What the extension's session recorded for the push, in the order the
  // tasks started; empty when it delivered nothing.
  const std::vector<URLSessionTaskMetrics>* tasks = nullptr;
  // The push's payload as sent (its user info); unset for a push the phone
  // showed without an extension.
  const JSONValue* userInfo = nullptr;
  // Where an earlier wake push carried the same "r" ("line 3", "push
  // <apns-id>"); empty when none did.
  std::string_view receiptSeenOn;
};

// What became of a push: its code; when it was not rewritten, why, in
// words; when it was, what it should not have carried all the same.
struct Outcome {
  Code code = Code::rewritten;
  std::string detail;  // Empty when rewritten.
  // Only on a rewritten push, in the order of the WarningCode values.
  std::vector<Warning> warnings{};
  bool rewritten() const { return code == Code::rewritten; }
};

Outcome classify(const Observed& observed);

// At most this much of a reply's body is quoted in a detail.
inline constexpr std::size_t kQuotedBodyBytes = 200;

}  // namespace PushOutcome
