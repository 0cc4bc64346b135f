/*
 * Tells the run on standard error: one line per shown or refused push as it happens, and totals at
 * the end. `shown` adds the push's outcome, warnings, timings and requests to running counters and
 * then prints what `describe` makes of it; `refused` counts reasons in a map of limited size.
 * `summaryLines` turns those counters into text and changes none of them, so it can be called
 * again as the run goes on. The refusal map alone is guarded by a lock; the other counters rely on
 * `shown` and the summaries not running at the same time.
 */
#include "phone/record/VerboseLog.h"

#include "phone/output/StandardError.h"
#include "phone/record/ExchangeRedaction.h"

namespace {

using Transaction = URLSessionTaskTransactionMetrics;

// Whole milliseconds, cut toward zero: 1.9 ms gives 1.
long long millisecondsBetween(Transaction::TimePoint from, Transaction::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// "POST https://a/x → 301, then GET https://b/y → 200 in 30 ms (connect 1 ms, TLS 4 ms)"
std::string exchange(const URLSessionTaskMetrics& task) {
  std::string text;
  for (const Transaction& transaction : task.transactions) {
    if (!text.empty()) text += ", then ";
    // A status of 0 marks a request that got no response. URLs pass through the redaction before
    // they reach the log.
    text += transaction.method + " " + ExchangeRedaction::url(transaction.url) + " → " +
            (transaction.statusCode != 0 ? std::to_string(transaction.statusCode)
                                         : std::string("no answer"));
  }
  // `front` and `back` need at least one transaction; `describe` skips tasks that have none before
  // it calls this.
  const Transaction& first = task.transactions.front();
  const Transaction& last = task.transactions.back();
  // The time runs from the first request's start to the last one's response end, so it covers
  // every redirect between them. It is left out when the last request has no response end.
  if (last.responseEnd) {
    text +=
        " in " + std::to_string(millisecondsBetween(first.fetchStart, *last.responseEnd)) + " ms";
  }
  std::string phases;
  // The phases are those of the first request only; a connection opened for a redirect shows in
  // the total time but not here.
  if (first.roomWaitStart && first.roomWaitEnd) {
    const long long waited = millisecondsBetween(*first.roomWaitStart, *first.roomWaitEnd);
    // A wait under one millisecond comes out as 0 and is dropped, which is why the next phases
    // test `phases` for emptiness before adding a comma.
    if (waited > 0) phases += "waited " + std::to_string(waited) + " ms for room in the session";
  }
  if (first.connectStart && first.connectEnd) {
    if (!phases.empty()) phases += ", ";
    phases += "connect " +
              std::to_string(millisecondsBetween(*first.connectStart, *first.connectEnd)) + " ms";
  }
  if (first.secureConnectionStart && first.secureConnectionEnd) {
    if (!phases.empty()) phases += ", ";
    phases += "TLS " +
              std::to_string(
                  millisecondsBetween(*first.secureConnectionStart, *first.secureConnectionEnd)) +
              " ms";
  }
  if (first.reusedConnection)
    phases += phases.empty() ? "reused connection" : ", reused connection";
  if (!phases.empty()) text += " (" + phases + ")";
  return text;
}

std::string countOf(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string VerboseLog::describe(const PushPayload::Origin& origin,
                                 const PushOutcome::Outcome& outcome,
                                 std::chrono::milliseconds elapsed,
                                 const std::vector<URLSessionTaskMetrics>& tasks) {
  std::string text = PushPayload::originName(origin) + ": ";
  std::string exchanges;
  for (const URLSessionTaskMetrics& task : tasks) {
    if (task.transactions.empty()) continue;
    if (!exchanges.empty()) exchanges += "; ";
    exchanges += exchange(task);
  }
  if (!exchanges.empty()) text += exchanges + "; ";
  text += outcome.rewritten() ? "rewritten" : "shown as sent: " + outcome.detail;
  for (const PushOutcome::Warning& warning : outcome.warnings) {
    text += "; warning " + std::string(PushOutcome::name(warning.code)) + ": " + warning.detail;
  }
  text += " (shown " + std::to_string(elapsed.count()) + " ms after it came)";
  return text;
}

void VerboseLog::shown(const PushPayload::Origin& origin, const PushOutcome::Outcome& outcome,
                       std::chrono::milliseconds elapsed,
                       const std::vector<URLSessionTaskMetrics>& tasks) {
  // The enum's numeric value is the index, here and for the warnings, and the summaries cast the
  // index back to name it; the codes must therefore stay within the arrays' bounds.
  ++counts_[static_cast<std::size_t>(outcome.code)];
  for (const PushOutcome::Warning& warning : outcome.warnings) {
    ++warnings_[static_cast<std::size_t>(warning.code)];
  }
  elapsed_.add(elapsed);
  // The comparison is strict, so of two equally slow pushes the earlier one stays named.
  if (elapsed > slowestElapsed_) {
    slowestElapsed_ = elapsed;
    slowest_ = PushPayload::originName(origin);
  }
  for (const URLSessionTaskMetrics& task : tasks) {
    for (const Transaction& transaction : task.transactions) {
      // Counted per request, not per push: a 301 followed to a 200 adds one to each status.
      if (transaction.statusCode != 0) {
        ++statuses_[transaction.statusCode];
      } else {
        ++unanswered_;
      }
      // A request that neither reused a connection nor began to connect counts as neither.
      if (transaction.reusedConnection) {
        ++connectionsReused_;
      } else if (transaction.connectStart) {
        ++connectionsOpened_;
      }
    }
    // A whole redirect chain gives one sample, and a task whose last request has no response end
    // gives none, so the exchange times describe finished exchanges only.
    if (!task.transactions.empty() && task.transactions.back().responseEnd) {
      exchanges_.add(std::chrono::duration_cast<std::chrono::milliseconds>(
          *task.transactions.back().responseEnd - task.transactions.front().fetchStart));
    }
  }
  say(describe(origin, outcome, elapsed, tasks));
}

std::string VerboseLog::describeRefusal(std::string_view apnsId, int status,
                                        std::string_view reason, std::string_view detail) {
  return "push " + std::string(apnsId) + ": refused " + std::to_string(status) + " " +
         std::string(reason) + ": " + std::string(detail);
}

// Prints the refusal and then counts it; the overload taking only a reason counts without
// printing.
void VerboseLog::refused(std::string_view apnsId, int status, std::string_view reason,
                         std::string_view detail) {
  say(describeRefusal(apnsId, status, reason, detail));
  refused(reason);
}

void VerboseLog::refused(std::string_view reason) {
  NSLockGuard guard(refusalsLock_);
  auto found = refusals_.find(reason);
  if (found == refusals_.end()) {
    // Once the map holds `kRefusalReasons` entries, unseen reasons share "other", which bounds it
    // at one entry more. `emplace` leaves an existing "other" as it is, so the second such reason
    // raises its count from 1 to 2 and does not restart it.
    found = refusals_.emplace(refusals_.size() < kRefusalReasons ? std::string(reason) : "other", 0)
                .first;
  }
  ++found->second;
}

// The total is the sum over all outcome codes, so it always agrees with the breakdown: "5 pushes
// shown, 3 rewritten; not rewritten: 2 exchange-answered".
std::string VerboseLog::summary() const {
  std::size_t total = 0;
  for (const std::size_t count : counts_) total += count;
  const std::size_t rewritten = counts_[static_cast<std::size_t>(PushOutcome::Code::rewritten)];
  std::string text = std::to_string(total) + (total == 1 ? " push" : " pushes") + " shown, " +
                     std::to_string(rewritten) + " rewritten";
  std::string others;
  for (std::size_t index = 0; index < counts_.size(); ++index) {
    if (index == static_cast<std::size_t>(PushOutcome::Code::rewritten) || counts_[index] == 0) {
      continue;
    }
    others += (others.empty() ? "" : ", ") + std::to_string(counts_[index]) + " " +
              std::string(PushOutcome::name(static_cast<PushOutcome::Code>(index)));
  }
  if (!others.empty()) text += "; not rewritten: " + others;
  return text;
}

// The first line is always there, even for a run without pushes; each later one appears only when
// it has something to count.
std::vector<std::string> VerboseLog::summaryLines() const {
  std::vector<std::string> lines{summary()};
  std::string warned;
  for (std::size_t index = 0; index < warnings_.size(); ++index) {
    if (warnings_[index] == 0) continue;
    warned += (warned.empty() ? "" : ", ") + std::to_string(warnings_[index]) + " " +
              std::string(PushOutcome::name(static_cast<PushOutcome::WarningCode>(index)));
  }
  if (!warned.empty()) lines.push_back("warnings: " + warned);
  if (!statuses_.empty() || unanswered_ > 0) {
    std::string answers;
    for (const auto& [status, count] : statuses_) {
      answers +=
          (answers.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
    }
    if (unanswered_ > 0) {
      answers +=
          (answers.empty() ? "" : ", ") + std::string("no answer: ") + std::to_string(unanswered_);
    }
    lines.push_back("requests by HTTP status: " + answers);
  }
  const auto spread = [](const DurationHistogram& durations) {
    return "p50 " + std::to_string(durations.percentile(50)) + " ms, p90 " +
           std::to_string(durations.percentile(90)) + " ms, p99 " +
           std::to_string(durations.percentile(99)) + " ms, max " +
           std::to_string(durations.max()) + " ms";
  };
  if (elapsed_.count() > 0) {
    lines.push_back("elapsedMs: " + spread(elapsed_) + " over " +
                    countOf(elapsed_.count(), "push", "pushes"));
  }
  if (exchanges_.count() > 0) {
    lines.push_back("exchange time: " + spread(exchanges_) + " over " +
                    countOf(exchanges_.count(), "answered exchange", "answered exchanges"));
  }
  if (connectionsOpened_ + connectionsReused_ > 0) {
    lines.push_back("connections: " + std::to_string(connectionsOpened_) + " opened, " +
                    std::to_string(connectionsReused_) + " reused");
  }
  if (!slowest_.empty()) {
    lines.push_back("slowest push: " + slowest_ + ", shown " +
                    std::to_string(slowestElapsed_.count()) + " ms after it came");
  }
  // Taken only for this last line, so a concurrent `refused` does not wait while the others are
  // built.
  NSLockGuard guard(refusalsLock_);
  if (!refusals_.empty()) {
    std::string reasons;
    for (const auto& [reason, count] : refusals_) {
      reasons += (reasons.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
    }
    lines.push_back("refused by the push-service endpoint: " + reasons);
  }
  return lines;
}

void VerboseLog::say(std::string_view line) {
  // A string_view need not end in a null byte, so its length is passed as the precision, which
  // printf requires as an int.
  stderrPrintf("RavelwickWake: %.*s\n", static_cast<int>(line.size()), line.data());
}
