/*
 * Turns the recorded transactions of a push into HAR entries and appends them one at a time to a
 * DurableDocument, whose head and tail make the file whole JSON after each entry. write builds an
 * entry from request, response and timings, then adds the push it belongs to. Header values and
 * URLs go through ExchangeRedaction on the way; bodies are written as recorded. The first failed
 * append ends the recording for good: it is reported once on standard error, and later calls add
 * nothing.
 */
#include "phone/record/HarWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "phone/output/StandardError.h"
#include "phone/record/ExchangeRedaction.h"
#include "platform/Foundation/BundleVersion.h"
#include "platform/Foundation/JSONSerialization.h"

namespace {

using Json = nlohmann::ordered_json;
using Transaction = URLSessionTaskTransactionMetrics;
using TimePoint = Transaction::TimePoint;

// The archive's opening: the format's version and this program's.
std::string opening() {
  // Leaves the entries array open for kClosing to end. The name and version are pasted in without
  // escaping, so neither may hold a quote or a backslash.
  return std::string(R"({"log":{"version":"1.2","creator":{"name":")") + kBundleName +
         R"(","version":")" + kBundleVersion + R"("},"entries":[)";
}
// Closes the entries array, the log object and the outer object, in that order.
constexpr char kClosing[] = "\n]}}\n";

// Milliseconds from `from` to `to`; -1 when either moment is unknown.
double span(const std::optional<TimePoint>& from, const std::optional<TimePoint>& to) {
  if (!from || !to) return -1;
  const std::chrono::duration<double, std::milli> between = *to - *from;
  // An end before its start, as a clock set back can give, counts as 0, so that a negative result
  // keeps meaning unknown.
  return between.count() < 0 ? 0 : between.count();
}

std::string isoTime(TimePoint moment) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  // Whole seconds go through strftime, which knows no fractions; the remainder is added after
  // them. 1500 ms gives 1970-01-01T00:00:01.500Z.
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(milliseconds % 1000));
  return text;
}

// The name matches in any case, and the first match wins when a field is repeated.
std::optional<std::string> header(const Transaction::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// Secret values written as a placeholder (see ExchangeRedaction).
Json headerList(const Transaction::Headers& headers) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) {
    list.push_back({{"name", name}, {"value", ExchangeRedaction::fieldValue(name, value)}});
  }
  return list;
}

// The URL's query as name/value pairs, as they are written (not decoded).
Json queryString(std::string_view url) {
  Json list = Json::array();
  const std::size_t start = url.find('?');
  if (start == std::string_view::npos) return list;
  std::string_view query = url.substr(start + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    // The pair goes together with its '&'; the last pair has none, so the length is held to what
    // is left. "a=1&&b" gives a with "1" and b with an empty value; the empty pair between them is
    // skipped.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    list.push_back(
        {{"name", std::string(pair.substr(0, equals))},
         {"value", equals == std::string_view::npos ? std::string()
                                                    : std::string(pair.substr(equals + 1))}});
  }
  return list;
}

Json request(const Transaction& transaction) {
  // Redaction changes nothing from the first '/', '?' or '#' on, so the query read from this URL
  // below is still the one in the record.
  const std::string url = ExchangeRedaction::url(transaction.url);
  Json request = {{"method", transaction.method},
                  {"url", url},
                  {"httpVersion", transaction.protocol},
                  {"cookies", Json::array()},
                  {"headers", headerList(transaction.requestHeaders)},
                  {"queryString", queryString(url)}};
  // A request without a body gets no postData at all, and a bodySize of 0 rather than -1.
  if (transaction.requestBody) {
    request["postData"] = {
        {"mimeType", header(transaction.requestHeaders, "content-type").value_or("")},
        {"text", *transaction.requestBody}};
  }
  request["headersSize"] = -1;
  // The size sent; unknown (-1, as HAR says it) where the record kept only
  // part of the body.
  request["bodySize"] = !transaction.requestBody ? 0LL
                        : transaction.requestBodyTruncated
                            ? -1LL
                            : static_cast<long long>(transaction.requestBody->size());
  return request;
}

Json response(const Transaction& transaction) {
  // Status 0 stands for no answer: the protocol is then left empty, bodySize is -1 and an _error
  // is written.
  const bool answered = transaction.statusCode != 0;
  Json content = {{"size", transaction.responseBodyBytes},
                  {"mimeType", header(transaction.responseHeaders, "content-type").value_or("")},
                  {"text", transaction.responseBody}};
  std::string comment;
  if (transaction.responseBodyTruncated) {
    comment = "cut at " + std::to_string(Transaction::kMaximumBodyBytes) + " bytes";
  }
  // A reply that ended short of the length its head declared (refused as
  // too long at its head, or cut off) says how much of it came.
  const std::optional<std::string> declared = header(transaction.responseHeaders, "content-length");
  // Stays 0 when the length is missing or is not a plain number, so the comparison below adds no
  // comment. Eighteen digits at most keep stoull from overflowing, which would throw.
  unsigned long long declaredBytes = 0;
  if (declared && !declared->empty() &&
      std::all_of(declared->begin(), declared->end(),
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      declared->size() <= 18) {
    declaredBytes = std::stoull(*declared);
  }
  // With 300 bytes received of 1000 declared, the comment starts "300 of the 1000 bytes"; a note
  // that the text was cut follows after a semicolon.
  if (declaredBytes > transaction.responseBodyBytes) {
    comment = std::to_string(transaction.responseBodyBytes) + " of the " +
              std::to_string(declaredBytes) + " bytes its Content-Length declared came in" +
              (comment.empty() ? "" : "; " + comment);
  }
  if (!comment.empty()) content["comment"] = std::move(comment);
  const std::string redirectURL =
      ExchangeRedaction::url(header(transaction.responseHeaders, "location").value_or(""));
  Json response = {
      {"status", transaction.statusCode},
      {"statusText", transaction.statusText},
      {"httpVersion", answered ? transaction.protocol : ""},
      {"cookies", Json::array()},
      {"headers", headerList(transaction.responseHeaders)},
      {"content", std::move(content)},
      {"redirectURL", redirectURL},
      {"headersSize", -1},
      {"bodySize", answered ? static_cast<long long>(transaction.responseBodyBytes) : -1LL}};
  // The transaction's own error comes first, then what it was still waiting for, then the bare
  // statement. An answered transaction can carry an _error too, when it failed after its status
  // came.
  if (!answered || !transaction.error.empty()) {
    response["_error"] = !transaction.error.empty() ? transaction.error
                         : !transaction.waitingFor.empty()
                             ? "no answer came: the request was still waiting for " +
                                   transaction.waitingFor + " when its push was shown"
                             : std::string("no answer came");
  }
  return response;
}

// The phases as HAR counts them: connect includes TLS; send, wait and
// receive are never negative. A request that ended without its answer, or
// still ran at `now`, is timed up to its end: the phase it was in runs to
// that moment.
Json timings(const Transaction& transaction, TimePoint now, double& total) {
  // A copy, so that the ends filled in below never reach the caller's record.
  Transaction t = transaction;
  const TimePoint end = t.endedAt.value_or(now);
  // The latest phase is tested first, and only the phase that was cut off is given an end. Those
  // never reached stay unset and come out as -1, or as 0 for send, wait and receive.
  if (t.requestEnd && !t.responseStart) {
    t.responseStart = end;
  } else if (t.responseStart && !t.responseEnd) {
    t.responseEnd = end;
  } else if (!t.requestStart) {
    if (t.connectEnd && !t.secureConnectionStart) {
      // Connected; the TLS handshake had started (the session speaks only
      // https) and did not end.
      t.secureConnectionStart = t.connectEnd;
    }
    // Runs after the step above, which may just have set the start of the handshake that is ended
    // here.
    if (t.secureConnectionStart && !t.secureConnectionEnd) t.secureConnectionEnd = end;
    if (t.connectStart && !t.secureConnectionStart && !t.connectEnd) t.connectEnd = end;
    if (t.domainLookupEnd && !t.connectStart) {
      // The name was found; connecting to it failed.
      t.connectStart = t.domainLookupEnd;
      t.connectEnd = end;
    }
    // Must come after the connect step: a lookup end filled in earlier would look there like a
    // name that was found, and connect would come out as 0 instead of -1.
    if (t.domainLookupStart && !t.domainLookupEnd) t.domainLookupEnd = end;
  }
  // Without a lookup or a connect of its own, as on a reused connection, the request's start is
  // the first step.
  const std::optional<TimePoint> firstStep = t.domainLookupStart ? t.domainLookupStart
                                             : t.connectStart    ? t.connectStart
                                                                 : t.requestStart;
  std::optional<TimePoint> connected = t.secureConnectionEnd ? t.secureConnectionEnd : t.connectEnd;
  // The later of the two ends counts, so connect covers the handshake whether connectEnd was taken
  // before or after it.
  if (t.connectEnd && connected && *t.connectEnd > *connected) connected = t.connectEnd;
  // Blocked: the wait for room in the session, then what came before the
  // request's first step.
  const double room = std::max(0.0, span(t.roomWaitStart, t.roomWaitEnd));
  const double beforeFirstStep = span(t.fetchStart, firstStep);
  // Unknown only when there was no wait for room either. A room wait of 30 ms with an unknown
  // first step gives 30; with 20 ms before the first step it gives 50.
  const double blocked =
      beforeFirstStep < 0 && room == 0 ? -1 : room + std::max(0.0, beforeFirstStep);
  const double dns = span(t.domainLookupStart, t.domainLookupEnd);
  const double connect = span(t.connectStart, connected);
  const double ssl = span(t.secureConnectionStart, t.secureConnectionEnd);
  const double send = std::max(0.0, span(t.requestStart, t.requestEnd));
  const double wait = std::max(0.0, span(t.requestEnd, t.responseStart));
  const double receive = std::max(0.0, span(t.responseStart, t.responseEnd));
  total = send + wait + receive;
  // ssl is left out because connect already contains it, and an unknown phase adds 0 rather than
  // -1. Blocked 5, dns -1, connect 40 (ssl 25), send 1, wait 50 and receive 4 make 100.
  for (const double phase : {blocked, dns, connect}) total += std::max(0.0, phase);
  return {{"blocked", blocked}, {"dns", dns},   {"connect", connect}, {"ssl", ssl},
          {"send", send},       {"wait", wait}, {"receive", receive}};
}

}  // namespace

std::unique_ptr<HarWriter> HarWriter::open(const std::string& path, std::string& error) {
  // Head and tail are written here, so the file is a valid archive with no entries before the
  // first push. On failure create has already set error.
  std::unique_ptr<DurableDocument> document =
      DurableDocument::create(path, opening(), kClosing, error);
  if (!document) return nullptr;
  return std::unique_ptr<HarWriter>(new HarWriter(std::move(document), path));
}

HarWriter::HarWriter(std::unique_ptr<DurableDocument> document, std::string path)
    : document_(std::move(document)), path_(std::move(path)) {}

void HarWriter::write(const PushPayload::Origin& origin, PushOutcome::Code outcome,
                      const std::vector<URLSessionTaskMetrics>& tasks) {
  // Taken once, so that all transactions still running in this call are timed up to the same
  // moment.
  const TimePoint now = std::chrono::system_clock::now();
  for (const URLSessionTaskMetrics& task : tasks) {
    for (const Transaction& transaction : task.transactions) {
      double total = 0;
      // The start is that of the wait for room when there was one, matching the blocked phase,
      // which includes it. The 0 holds the place of time, since ordered_json keeps keys in the
      // order they are inserted; the total is known only after timings has run.
      Json entry = {
          {"startedDateTime", isoTime(transaction.roomWaitStart.value_or(transaction.fetchStart))},
          {"time", 0}};
      entry["request"] = request(transaction);
      entry["response"] = response(transaction);
      entry["cache"] = Json::object();
      entry["timings"] = timings(transaction, now, total);
      entry["time"] = total;
      if (!transaction.connectionId.empty()) entry["connection"] = transaction.connectionId;
      if (!transaction.remoteAddress.empty()) {
        entry["serverIPAddress"] = transaction.remoteAddress;
      }
      Json push = Json::object();
      // A push without an apnsId is identified by its line instead.
      if (origin.apnsId.empty()) {
        push["line"] = origin.line;
      } else {
        push["apnsId"] = origin.apnsId;
      }
      push["outcome"] = PushOutcome::name(outcome);
      // HAR leaves names that begin with an underscore to the program that writes the file.
      entry["_push"] = std::move(push);
      // Keeps the message below from being repeated: once a write has failed, later calls leave
      // here silently.
      if (document_->failed()) return;
      // The separator goes before the entry, so no comma is ever left hanging before the tail. The
      // replace handler turns invalid UTF-8, which a recorded body may hold, into replacement
      // characters; by default dump would throw.
      if (!document_->append((first_ ? "\n" : ",\n") +
                             entry.dump(-1, ' ', false, Json::error_handler_t::replace))) {
        stderrPrintf("RavelwickWake: cannot write %s: %s; no more exchanges are recorded\n",
                     path_.c_str(), document_->error().c_str());
        return;
      }
      // Cleared only after a successful append, so the comma appears only when an entry precedes
      // it.
      first_ = false;
    }
  }
}
