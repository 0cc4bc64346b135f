// The phone's human view of what it shows, for --verbose: one line per shown
// push on standard error (its exchanges, their timings, the outcome and its
// warnings), and a summary that diagnoses the run when the phone is done.
// What the summary keeps is bounded however many pushes pass. Used from one
// thread, but for refused(), which any thread may call (the push-service
// endpoint's does) while the others run. Every
// line goes out through `say`, the one place that writes: the phone's
// bounded standard error, which never holds up the caller. A URL is said
// without its user information (see ExchangeRedaction).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "phone/host/PushOutcome.h"
#include "phone/host/PushPayload.h"
#include "phone/record/DurationHistogram.h"
#include "platform/Foundation/NSLock.h"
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

  // The line for one request the push-service endpoint refused, without
  // the newline: "push <apns-id>: refused 400 BadDeviceToken: <detail>".
  static std::string describeRefusal(std::string_view apnsId, int status, std::string_view reason,
                                     std::string_view detail);

  // Counts a request the push-service endpoint refused, by its reason
  // ("BadDeviceToken"); at most kRefusalReasons reasons are told apart, the
  // rest count as "other". Safe from any thread.
  void refused(std::string_view reason) EXCLUDES(refusalsLock_);
  // Says the refused request's line (see describeRefusal) and counts it.
  // Safe from any thread; never waits for standard error's reader.
  void refused(std::string_view apnsId, int status, std::string_view reason,
               std::string_view detail) EXCLUDES(refusalsLock_);

  // "12 pushes shown, 3 rewritten; not rewritten: 8 exchange-answered, 1
  // phone-stopped", from what has been shown so far.
  std::string summary() const;
  // The summary's line, then what diagnoses the run, a line each where
  // there is something to say: the warnings by code, the answers by HTTP
  // status, the percentiles of elapsedMs and of the exchanges' times, the
  // connections opened and reused, the slowest push, the endpoint's
  // refusals by reason.
  std::vector<std::string> summaryLines() const EXCLUDES(refusalsLock_);
  void saySummary() const {
    for (const std::string& line : summaryLines()) say(line);
  }

  // Writes one line to standard error.
  static void say(std::string_view line);

  static constexpr std::size_t kRefusalReasons = 32;

 private:
  std::array<std::size_t, PushOutcome::kCodeCount> counts_{};
  std::array<std::size_t, PushOutcome::kWarningCodeCount> warnings_{};
  // Answers by status (at most the 900 there are), and requests without one.
  std::map<long, std::size_t> statuses_;
  std::size_t unanswered_ = 0;
  DurationHistogram elapsed_;
  DurationHistogram exchanges_;  // Each task's, from its start to its answer's end.
  std::size_t connectionsOpened_ = 0;
  std::size_t connectionsReused_ = 0;
  // The push shown latest after it came: "line 3", "push <apns-id>".
  std::string slowest_;
  std::chrono::milliseconds slowestElapsed_{-1};
  mutable NSLock refusalsLock_;
  std::map<std::string, std::size_t, std::less<>> refusals_ GUARDED_BY(refusalsLock_);
};
