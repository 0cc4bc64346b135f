#include "phone/host/PushOutcome.h"

#include <algorithm>
#include <cstdio>

namespace PushOutcome {
namespace {

using Transaction = URLSessionTaskTransactionMetrics;

// The start of a reply's body on one line: control characters become spaces,
// the spaces they leave at its end are dropped, and a cut says so.
std::string quoted(const Transaction& transaction) {
  const std::string& body = transaction.responseBody;
  std::string text;
  const std::size_t length = std::min(body.size(), kQuotedBodyBytes);
  text.reserve(length + 3);
  for (std::size_t index = 0; index < length; ++index) {
    const unsigned char c = static_cast<unsigned char>(body[index]);
    text.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (length < body.size() || transaction.responseBodyTruncated) text += "…";
  return text;
}

std::string requestLine(const Transaction& transaction) {
  return transaction.method + " " + transaction.url;
}

// "; redirects followed: POST https://a/x → 301, then GET https://b/y" for a
// task that followed redirects; empty otherwise.
std::string redirects(const URLSessionTaskMetrics& task) {
  if (task.transactions.size() < 2) return {};
  std::string text = "; redirects followed: ";
  for (std::size_t index = 0; index < task.transactions.size(); ++index) {
    const Transaction& transaction = task.transactions[index];
    if (index > 0) text += ", then ";
    text += requestLine(transaction);
    if (index + 1 < task.transactions.size()) {
      text += " → " + std::to_string(transaction.statusCode);
    }
  }
  return text;
}

// What the last task came to, as far as the record tells.
Outcome fromRecord(const URLSessionTaskMetrics& task) {
  if (task.transactions.empty()) {
    return {Code::exchangeFailed, "a request was started and never sent"};
  }
  const Transaction& last = task.transactions.back();
  if (last.statusCode != 0 && last.error.empty()) {
    const std::string body = quoted(last);
    return {Code::exchangeAnswered, "the wake server answered " + std::to_string(last.statusCode) +
                                        (body.empty() ? " with an empty body" : ": " + body) +
                                        redirects(task)};
  }
  std::string why = !last.error.empty() ? last.error
                    : !last.waitingFor.empty()
                        ? "the extension delivered while it was still " + last.waitingFor
                        : std::string("no answer");
  // A status with an error is an answer the session could not take whole.
  if (last.statusCode != 0) why += " (its status was " + std::to_string(last.statusCode) + ")";
  return {Code::exchangeFailed,
          requestLine(last) + " got no answer: " + std::move(why) + redirects(task)};
}

std::string seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000);
  return text;
}

// What the exchange was doing when the warning came: its phase, or how it
// had ended.
std::string whileWarned(const std::vector<URLSessionTaskMetrics>* tasks) {
  if (tasks == nullptr || tasks->empty()) return "; no request had been made";
  const URLSessionTaskMetrics& task = tasks->back();
  if (!task.transactions.empty() && !task.completed) {
    const Transaction& last = task.transactions.back();
    return "; " + requestLine(last) + " was waiting for " +
           (last.waitingFor.empty() ? std::string("its answer") : last.waitingFor);
  }
  return "; its request had ended: " + fromRecord(task).detail;
}

}  // namespace

std::string_view name(Code code) {
  switch (code) {
    case Code::rewritten:
      return "rewritten";
    case Code::notForExtension:
      return "not-for-extension";
    case Code::noExchange:
      return "no-exchange";
    case Code::exchangeFailed:
      return "exchange-failed";
    case Code::exchangeAnswered:
      return "exchange-answered";
    case Code::timeRanOut:
      return "time-ran-out";
    case Code::extensionEnded:
      return "extension-ended";
    case Code::phoneStopped:
      return "phone-stopped";
  }
  return "?";
}

Outcome classify(const Observed& observed) {
  switch (observed.shown) {
    case Shown::atOnce:
      return {Code::notForExtension,
              "the push reaches no extension: that takes \"aps\" with \"mutable-content\": 1 "
              "and an alert with a title, subtitle or body"};
    case Shown::tooLarge:
      return {Code::notForExtension,
              "the push is too large for the connection to the extension; shown as sent"};
    case Shown::phoneStopped:
      return {Code::phoneStopped, "the phone was stopped (" + std::string(observed.stopSignal) +
                                      ") before the push was delivered; shown as sent"};
    case Shown::extensionEnded:
      return {Code::extensionEnded,
              "the extension process " + std::string(observed.endedBecause)};
    case Shown::afterGrace:
      return {Code::timeRanOut, "the extension was told its time was up after " +
                                    seconds(observed.warnedAfter.value_or(
                                        std::chrono::milliseconds::zero())) +
                                    " and delivered nothing in the grace that followed"};
    case Shown::delivered:
      break;
  }
  if (observed.shownBody != observed.sentBody) return {};
  if (observed.warnedAfter) {
    return {Code::timeRanOut, "the extension was told its time was up after " +
                                  seconds(*observed.warnedAfter) + whileWarned(observed.tasks)};
  }
  if (observed.tasks == nullptr || observed.tasks->empty()) {
    return {Code::noExchange,
            "the extension delivered without making a request; a wake push carries \"rvk\": "
            "\"wake\", \"o\", \"d\" and \"r\""};
  }
  return fromRecord(observed.tasks->back());
}

}  // namespace PushOutcome
