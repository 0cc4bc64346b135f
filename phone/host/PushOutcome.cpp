#include "phone/host/PushOutcome.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "phone/host/QuotedText.h"
#include "phone/host/ReplyShape.h"
#include "phone/host/WakeMembers.h"
#include "platform/Foundation/URLSessionConfiguration.h"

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

// A text the push carried, in double quotes, on one line and at most
// kQuotedBodyBytes long.
std::string quotedText(std::string_view text) { return quotedOnOneLine(text, kQuotedBodyBytes); }

std::string requestLine(const Transaction& transaction) {
  return transaction.method + " " + transaction.url;
}

// The session's words for a body that ran past what the extension reads.
constexpr std::string_view kBodyOverCap = "reply longer than 1 MiB";
// The session's words for a request cancelled by its task's owner.
constexpr std::string_view kCancelled = "cancelled";

// The phase a request is in, as the record names it ("connecting", "the
// answer"), said as what it was doing: "connecting", "waiting for the answer".
std::string doing(std::string_view phase) {
  if (phase == "connecting") return std::string(phase);
  return "waiting for " + std::string(phase);
}

bool overCap(const Transaction& transaction) { return transaction.error == kBodyOverCap; }

bool cancelled(const Transaction& transaction) {
  return std::string_view(transaction.error).starts_with(kCancelled);
}

// True when the answer to `from` sent the request on as a GET without its
// body, as a 301, 302 or 303 to a POST does.
bool droppedTheReport(const Transaction& from, const Transaction& to) {
  return from.method == "POST" && to.method != "POST" &&
         (from.statusCode == 301 || from.statusCode == 302 || from.statusCode == 303);
}

// "the 301 to POST https://a/x turned it into a GET to https://b/y without
// the report's body", for each such redirect of `task`.
std::vector<std::string> droppedReports(const URLSessionTaskMetrics& task) {
  std::vector<std::string> said;
  for (std::size_t index = 0; index + 1 < task.transactions.size(); ++index) {
    const Transaction& from = task.transactions[index];
    const Transaction& to = task.transactions[index + 1];
    if (!droppedTheReport(from, to)) continue;
    said.push_back("the " + std::to_string(from.statusCode) + " answer to " + requestLine(from) +
                   " sent it on as a " + to.method + " to " + to.url +
                   " without the report's body, so the report never reached the server (a 307 "
                   "or 308 keeps the POST and its body)");
  }
  return said;
}

// "; redirects followed: POST https://a/x → 301, then GET https://b/y" for a
// task that followed redirects, with what each redirect that dropped the
// report did; empty otherwise.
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
  for (const std::string& dropped : droppedReports(task)) text += "; " + dropped;
  return text;
}

// The host of a request's URL ("127.0.0.1", "wake.example"), without its
// port or brackets.
std::string hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.rfind(':')));
}

// The session's words for the failures of a TLS handshake (see the
// platform's record), and what a wake server's developer does about each.
constexpr std::string_view kNameMismatch = "host name mismatch";
constexpr std::string_view kVerifyFailed = "certificate verify failed";
constexpr std::string_view kStalled = "the TLS handshake stalled";
constexpr std::string_view kWrongVersion = "wrong version number";

std::optional<std::string> tlsFailure(const Transaction& last) {
  const std::string_view error = last.error;
  const std::string start = requestLine(last) + " failed in the TLS handshake: ";
  const std::string presented =
      last.peerCertificate.empty() ? std::string() : "; it presented " + last.peerCertificate;
  const std::string host = hostOf(last.url);
  if (error.starts_with(kNameMismatch)) {
    return start + "the server's certificate does not name " + host + " (" + last.error + ")" +
           presented + "; next: serve a certificate whose subject alternative names include " +
           host + ", or give \"o\" a name the certificate carries";
  }
  if (error.starts_with(kVerifyFailed)) {
    const std::string why = " (" + last.error + ")";
    if (error.find("expired") != std::string_view::npos) {
      return start + "the server's certificate has expired" + why + presented +
             "; next: renew the certificate";
    }
    if (error.find("not yet valid") != std::string_view::npos) {
      return start + "the server's certificate is not valid yet" + why + presented +
             "; next: check its start date and the server's clock";
    }
    if (error.find("self-signed certificate") != std::string_view::npos &&
        error.find("chain") == std::string_view::npos) {
      return start + "the server's certificate is self-signed, and the phone does not trust it" +
             why + presented +
             "; next: give --ca-file that certificate (a self-signed certificate is its own "
             "CA), or serve one signed by a CA the phone trusts";
    }
    return start + "the server's certificate is not signed by a CA the phone trusts" + why +
           presented + "; next: give --ca-file the certificate of the CA that signed it";
  }
  if (error.find(kWrongVersion) != std::string_view::npos) {
    return start + "the port answered in plain HTTP, not TLS (" + last.error +
           "); next: give \"o\" the port that speaks HTTPS";
  }
  if (error.starts_with(kStalled)) {
    return start +
           "the TLS handshake stalled: the server took the connection but never "
           "answered the handshake (" +
           std::string(error.substr(std::min(error.size(), kStalled.size() + 2))) +
           "); next: check that the port speaks TLS and that the server is not stuck before it";
  }
  return std::nullopt;
}

std::string seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000);
  return text;
}

// A wait for room this long or longer is worth saying where the push ran out
// of time or its request failed.
constexpr std::chrono::milliseconds kWaitWorthSaying{100};

// "; it had waited 6.0 s for room in the extension's HTTP session, which runs
// 32 exchanges to one origin at a time", where the task's first request waited
// long enough to matter; empty otherwise.
std::string roomWait(const URLSessionTaskMetrics& task) {
  if (task.transactions.empty()) return {};
  const Transaction& first = task.transactions.front();
  const std::string limit = " for room in the extension's HTTP session, which runs " +
                            std::to_string(URLSessionConfiguration::kMaximumTasksPerOrigin) +
                            " exchanges to one origin at a time";
  if (first.roomWaitStart && !first.roomWaitEnd) {
    return " (the extension's HTTP session runs " +
           std::to_string(URLSessionConfiguration::kMaximumTasksPerOrigin) +
           " exchanges to one origin at a time)";
  }
  if (!first.roomWaitStart || !first.roomWaitEnd) return {};
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(*first.roomWaitEnd -
                                                                            *first.roomWaitStart);
  if (waited < kWaitWorthSaying) return {};
  return "; it had waited " + seconds(waited) + limit;
}

// What a 200 answer's body says, against the reply a wake server documents.
Outcome fromOkAnswer(const Transaction& answer) {
  if (overCap(answer)) {
    return {Code::replyUnusable,
            "the wake server answered 200, but its body runs past the 1 MiB the extension "
            "reads, so it was never read as the count"};
  }
  const ReplyShape::Reading reading = ReplyShape::read(answer);
  if (reading.count) {
    const std::string count =
        "the wake server answered 200 with a waiting count of " + std::to_string(*reading.count);
    if (*reading.count < 1) {
      return {Code::noneWaiting, count + ", and a count below 1 leaves the push as sent"};
    }
    return {Code::countNotShown, count + ", yet the extension showed the push as sent"};
  }
  std::string detail = "the wake server answered 200, but " + reading.fault;
  if (const std::optional<std::string> type = ReplyShape::contentTypeFault(answer)) {
    detail += "; " + *type;
  }
  const std::string body = reading.binary ? std::string() : quoted(answer);
  if (!body.empty()) detail += ": " + body;
  return {Code::replyUnusable, std::move(detail)};
}

// What the last task came to, as far as the record tells.
Outcome fromRecord(const URLSessionTaskMetrics& task) {
  if (task.transactions.empty()) {
    return {Code::exchangeFailed, "the extension started a request that was never sent"};
  }
  const Transaction& last = task.transactions.back();
  if (last.statusCode != 0 && (last.error.empty() || overCap(last))) {
    Outcome outcome;
    if (last.statusCode == 200) {
      outcome = fromOkAnswer(last);
    } else {
      const std::string body = quoted(last);
      outcome = {Code::exchangeAnswered,
                 "the wake server answered " + std::to_string(last.statusCode) +
                     (overCap(last)  ? " with a body longer than the 1 MiB the extension reads"
                      : body.empty() ? " with an empty body"
                                     : std::string()) +
                     (body.empty() ? std::string() : ": " + body)};
      if (last.statusCode / 100 == 2) outcome.detail += "; the count is read only from a 200";
    }
    outcome.detail += redirects(task);
    return outcome;
  }
  if (std::optional<std::string> tls = tlsFailure(last)) return {Code::exchangeFailed, *tls};
  if (last.statusCode != 0) {
    // An answer the session could not take whole.
    return {Code::exchangeFailed,
            requestLine(last) + " was answered " + std::to_string(last.statusCode) +
                ", but its body did not arrive whole: " + last.error + redirects(task)};
  }
  const std::string why =
      !last.error.empty() ? last.error
      : !last.waitingFor.empty()
          ? "the extension delivered while the request was still " + doing(last.waitingFor)
          : std::string("no answer");
  return {Code::exchangeFailed,
          requestLine(last) + " got no answer: " + why + redirects(task) + roomWait(task)};
}

// What the exchange was doing when the warning came: its phase, or how it
// had ended.
std::string whileWarned(const std::vector<URLSessionTaskMetrics>* tasks) {
  if (tasks == nullptr || tasks->empty()) return "; no request had been made";
  const URLSessionTaskMetrics& task = tasks->back();
  if (!task.transactions.empty() && !task.completed) {
    const Transaction& last = task.transactions.back();
    return "; " + requestLine(last) + " was " +
           doing(last.waitingFor.empty() ? std::string("its answer") : last.waitingFor) +
           roomWait(task);
  }
  if (!task.transactions.empty() && cancelled(task.transactions.back())) {
    // "cancelled while waiting for the answer": what it still waited for.
    const Transaction& last = task.transactions.back();
    const std::string_view still = std::string_view(last.error).substr(kCancelled.size());
    constexpr std::string_view kWhile = " while waiting for ";
    return "; it cancelled " + requestLine(last) +
           (still.starts_with(kWhile) ? ", which was still " + doing(still.substr(kWhile.size()))
                                      : std::string()) +
           roomWait(task);
  }
  return "; its request had ended: " + fromRecord(task).detail;
}

// What about the push's "o" sends the report elsewhere than meant.
std::vector<WakeMembers::OriginCaution> originCautions(const Observed& observed) {
  if (observed.userInfo == nullptr) return {};
  return WakeMembers::originCautions(*observed.userInfo);
}

WarningCode warningFor(WakeMembers::OriginCaution::Kind kind) {
  switch (kind) {
    case WakeMembers::OriginCaution::Kind::trailingSlash:
      return WarningCode::originTrailingSlash;
    case WakeMembers::OriginCaution::Kind::query:
      return WarningCode::originQuery;
    case WakeMembers::OriginCaution::Kind::fragment:
      break;
  }
  return WarningCode::originFragment;
}

// What a rewritten push should not have carried all the same.
std::vector<Warning> warningsFor(const Observed& observed) {
  std::vector<Warning> warnings;
  if (observed.tasks != nullptr && !observed.tasks->empty()) {
    const URLSessionTaskMetrics& task = observed.tasks->back();
    for (std::string& dropped : droppedReports(task)) {
      warnings.push_back({WarningCode::redirectDroppedReport, std::move(dropped)});
    }
    if (!task.transactions.empty() && task.transactions.back().statusCode != 0) {
      if (std::optional<std::string> type =
              ReplyShape::contentTypeFault(task.transactions.back())) {
        warnings.push_back(
            {WarningCode::contentTypeNotJSON, "the answer's body was read as JSON, but " + *type});
      }
    }
  }
  if (!observed.receiptSeenOn.empty() && observed.userInfo != nullptr) {
    if (const std::optional<std::string> receipt = WakeMembers::receipt(*observed.userInfo)) {
      warnings.push_back({WarningCode::receiptRepeated,
                          "the receipt " + quotedText(*receipt) + " (\"r\") came before, on " +
                              std::string(observed.receiptSeenOn) +
                              "; give each wake push a receipt of its own"});
    }
  }
  for (WakeMembers::OriginCaution& caution : originCautions(observed)) {
    warnings.push_back({warningFor(caution.kind), std::move(caution.detail)});
  }
  return warnings;
}

// Why a push the extension delivered unchanged, without a request, made none.
std::string withoutARequest(const Observed& observed) {
  constexpr std::string_view kStart = "the extension delivered without making a request";
  constexpr std::string_view kMembers = "\"rvk\": \"wake\", \"o\", \"d\" and \"r\"";
  if (observed.userInfo == nullptr || WakeMembers::carriesNone(*observed.userInfo)) {
    return std::string(kStart) + ": the push carries none of a wake push's members, " +
           std::string(kMembers);
  }
  const std::vector<std::string> faults = WakeMembers::faults(*observed.userInfo);
  if (faults.empty()) {
    return std::string(kStart) + ", though the push carries every member a wake push needs (" +
           std::string(kMembers) + ")";
  }
  std::string text = std::string(kStart) + ", as for a push that is not a wake push: ";
  for (std::size_t index = 0; index < faults.size(); ++index) {
    if (index > 0) text += "; ";
    text += faults[index];
  }
  return text + "; a wake push carries " + std::string(kMembers);
}

constexpr std::string_view codeName(Code code) {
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
    case Code::noneWaiting:
      return "none-waiting";
    case Code::replyUnusable:
      return "reply-unusable";
    case Code::countNotShown:
      return "count-not-shown";
    case Code::timeRanOut:
      return "time-ran-out";
    case Code::extensionEnded:
      return "extension-ended";
    case Code::phoneStopped:
      return "phone-stopped";
  }
  return "?";
}

constexpr std::string_view warningCodeName(WarningCode code) {
  switch (code) {
    case WarningCode::redirectDroppedReport:
      return "redirect-dropped-report";
    case WarningCode::contentTypeNotJSON:
      return "content-type-not-json";
    case WarningCode::receiptRepeated:
      return "receipt-repeated";
    case WarningCode::originTrailingSlash:
      return "origin-trailing-slash";
    case WarningCode::originQuery:
      return "origin-query";
    case WarningCode::originFragment:
      return "origin-fragment";
  }
  return "?";
}

// Every value below a count is named, and the value at the count is none: an
// enumerator added after `maxValue`, or a `maxValue` left behind, fails here.
template <typename Enum, typename Namer>
constexpr bool countsEveryValue(std::size_t count, Namer namer) {
  for (std::size_t value = 0; value < count; ++value) {
    if (namer(static_cast<Enum>(value)) == "?") return false;
  }
  return namer(static_cast<Enum>(count)) == "?";
}
static_assert(countsEveryValue<Code>(kCodeCount, codeName));
static_assert(countsEveryValue<WarningCode>(kWarningCodeCount, warningCodeName));

}  // namespace

std::string_view name(Code code) { return codeName(code); }

std::string_view name(WarningCode code) { return warningCodeName(code); }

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
      return {Code::extensionEnded, "the extension process " + std::string(observed.endedBecause)};
    case Shown::afterGrace:
      return {Code::timeRanOut,
              "the extension was told its time was up after " +
                  seconds(observed.warnedAfter.value_or(std::chrono::milliseconds::zero())) +
                  " and delivered nothing in the grace that followed"};
    case Shown::delivered:
      break;
  }
  if (observed.shownBody != observed.sentBody) return {Code::rewritten, {}, warningsFor(observed)};
  if (observed.warnedAfter) {
    return {Code::timeRanOut, "the extension was told its time was up after " +
                                  seconds(*observed.warnedAfter) + whileWarned(observed.tasks)};
  }
  if (observed.tasks == nullptr || observed.tasks->empty()) {
    return {Code::noExchange, withoutARequest(observed)};
  }
  Outcome outcome = fromRecord(observed.tasks->back());
  // Where "o" sent the report is often why the answer was not the count.
  for (const WakeMembers::OriginCaution& caution : originCautions(observed)) {
    outcome.detail += "; " + caution.detail;
  }
  return outcome;
}

}  // namespace PushOutcome
