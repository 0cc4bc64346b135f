#include "phone/record/VerboseLog.h"

#include "phone/output/StandardError.h"
#include "phone/record/ExchangeRedaction.h"

namespace {

using Transaction = URLSessionTaskTransactionMetrics;

long long millisecondsBetween(Transaction::TimePoint from, Transaction::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// "POST https://a/x → 301, then GET https://b/y → 200 in 30 ms (connect 1 ms, TLS 4 ms)"
std::string exchange(const URLSessionTaskMetrics& task) {
  std::string text;
  for (const Transaction& transaction : task.transactions) {
    if (!text.empty()) text += ", then ";
    text += transaction.method + " " + ExchangeRedaction::url(transaction.url) + " → " +
            (transaction.statusCode != 0 ? std::to_string(transaction.statusCode)
                                         : std::string("no answer"));
  }
  const Transaction& first = task.transactions.front();
  const Transaction& last = task.transactions.back();
  if (last.responseEnd) {
    text += " in " + std::to_string(millisecondsBetween(first.fetchStart, *last.responseEnd)) +
            " ms";
  }
  std::string phases;
  if (first.connectStart && first.connectEnd) {
    phases += "connect " + std::to_string(millisecondsBetween(*first.connectStart, *first.connectEnd)) + " ms";
  }
  if (first.secureConnectionStart && first.secureConnectionEnd) {
    if (!phases.empty()) phases += ", ";
    phases += "TLS " +
              std::to_string(millisecondsBetween(*first.secureConnectionStart,
                                                 *first.secureConnectionEnd)) +
              " ms";
  }
  if (first.reusedConnection) phases += phases.empty() ? "reused connection" : ", reused connection";
  if (!phases.empty()) text += " (" + phases + ")";
  return text;
}

}  // namespace

std::string VerboseLog::describe(const PushPayload::Origin& origin,
                                 const PushOutcome::Outcome& outcome,
                                 std::chrono::milliseconds elapsed,
                                 const std::vector<URLSessionTaskMetrics>& tasks) {
  std::string text =
      origin.apnsId.empty() ? "line " + std::to_string(origin.line) : "push " + origin.apnsId;
  text += ": ";
  std::string exchanges;
  for (const URLSessionTaskMetrics& task : tasks) {
    if (task.transactions.empty()) continue;
    if (!exchanges.empty()) exchanges += "; ";
    exchanges += exchange(task);
  }
  if (!exchanges.empty()) text += exchanges + "; ";
  text += outcome.rewritten() ? "rewritten" : "shown as sent: " + outcome.detail;
  text += " (shown " + std::to_string(elapsed.count()) + " ms after it came)";
  return text;
}

void VerboseLog::shown(const PushPayload::Origin& origin, const PushOutcome::Outcome& outcome,
                       std::chrono::milliseconds elapsed,
                       const std::vector<URLSessionTaskMetrics>& tasks) {
  ++counts_[static_cast<std::size_t>(outcome.code)];
  say(describe(origin, outcome, elapsed, tasks));
}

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

void VerboseLog::say(std::string_view line) {
  stderrPrintf("RavelwickWake: %.*s\n", static_cast<int>(line.size()), line.data());
}
