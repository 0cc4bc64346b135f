// The phone's human view of what it shows, for --verbose: one line per shown
// push on standard error (its exchanges, their timings, the outcome), and a
// summary of the outcomes when the phone is done. Used from one thread. Every
// line goes out through `say`, the one place that writes: the phone's
// bounded standard error, which never holds up the caller. A URL is said
// without its user information (see ExchangeRedaction).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "phone/host/PushOutcome.h"
#include "phone/host/PushPayload.h"
#include "platform/Foundation/URLSessionTaskMetrics.h"

class VerboseLog {
 public:
  // The line for one shown push, without the newline: "line 3: POST
  // https://… → 500 in 12 ms (connect 1 ms, TLS 4 ms); shown as sent: …".
  static std::string describe(const PushPayload::Origin& origin,
                              const PushOutcome::Outcome& outcome,
                              std::chrono::milliseconds elapsed,
                              const std::vector<URLSessionTaskMetrics>& tasks);

  // Says the push's line and counts its outcome.
  void shown(const PushPayload::Origin& origin, const PushOutcome::Outcome& outcome,
             std::chrono::milliseconds elapsed, const std::vector<URLSessionTaskMetrics>& tasks);

  // "12 pushes shown, 3 rewritten; not rewritten: 8 exchange-answered, 1
  // phone-stopped", from what has been shown so far.
  std::string summary() const;
  void saySummary() const { say(summary()); }

  // Writes one line to standard error.
  static void say(std::string_view line);

 private:
  std::array<std::size_t, PushOutcome::kCodeCount> counts_{};
};
