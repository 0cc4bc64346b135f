// What became of one shown push and, when it was not rewritten, why: a pure
// function of what the phone itself saw while the push was out (the
// hand-over, the expiry warning, the extension's delivery with the record its
// HTTP session kept, the process's end, a stop signal). It knows nothing of
// the extension's own rules. Safe on any thread; it keeps no reference to
// what it is given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Foundation/URLSessionTaskMetrics.h"

namespace PushOutcome {

enum class Code {
  rewritten,
  notForExtension,   // The push reaches no extension.
  noExchange,        // Delivered unchanged without a request.
  exchangeFailed,    // A request got no HTTP answer.
  exchangeAnswered,  // An answer came; the push was shown as sent anyway.
  timeRanOut,        // Warned before it delivered.
  extensionEnded,    // The extension's process ended holding the push.
  phoneStopped,      // A stop signal showed it.
};
inline constexpr std::size_t kCodeCount = 8;

// "rewritten", "not-for-extension", "no-exchange", ...
std::string_view name(Code code);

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
};

struct Outcome {
  Code code = Code::rewritten;
  std::string detail;  // Empty when rewritten.
  bool rewritten() const { return code == Code::rewritten; }
};

Outcome classify(const Observed& observed);

// At most this much of a reply's body is quoted in a detail.
inline constexpr std::size_t kQuotedBodyBytes = 200;

}  // namespace PushOutcome
