#include "platform/Foundation/ipc/TaskMetricsArchive.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/Foundation/Activity.h"

namespace {

using Transaction = URLSessionTaskTransactionMetrics;

// The text of a usual record: one exchange with its head fields and small
// bodies.
constexpr std::size_t kUsualArchiveBytes = 2048;

std::int64_t microseconds(Transaction::TimePoint moment) {
  return std::chrono::duration_cast<std::chrono::microseconds>(moment.time_since_epoch()).count();
}

// The length of the well-formed UTF-8 sequence that starts `text` (whose
// first byte is not ASCII), or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&text](std::size_t index) {
    return index < text.size() ? static_cast<unsigned char>(text[index]) : 0u;
  };
  const auto within = [](unsigned value, unsigned low, unsigned high) {
    return value >= low && value <= high;
  };
  const unsigned lead = byte(0);
  const unsigned second = byte(1);
  if (within(lead, 0xC2, 0xDF)) return within(second, 0x80, 0xBF) ? 2 : 0;
  if (within(lead, 0xE0, 0xEF)) {
    const bool secondOk = lead == 0xE0   ? within(second, 0xA0, 0xBF)
                          : lead == 0xED ? within(second, 0x80, 0x9F)
                                         : within(second, 0x80, 0xBF);
    return secondOk && within(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (within(lead, 0xF0, 0xF4)) {
    const bool secondOk = lead == 0xF0   ? within(second, 0x90, 0xBF)
                          : lead == 0xF4 ? within(second, 0x80, 0x8F)
                                         : within(second, 0x80, 0xBF);
    return secondOk && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The length of the run that starts `text` and needs no escape: ASCII from
// the space up, other than the quote and the backslash. Checks eight bytes
// at a time, then the word that holds the run's end byte by byte.
std::size_t plainRunLength(std::string_view text) {
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  // Whether a byte of `word` is zero; exact for the word as a whole.
  const auto hasZeroByte = [](std::uint64_t word) {
    return ((word - kOnes) & ~word & kHighBits) != 0;
  };
  std::size_t length = 0;
  while (text.size() - length >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + length, sizeof word);
    // A byte below 0x20 borrows into its own high bit, which a byte from
    // 0x80 up has already: the last test takes both.
    const bool special = hasZeroByte(word ^ (kOnes * '"')) || hasZeroByte(word ^ (kOnes * '\\')) ||
                         (((word - kOnes * 0x20) | word) & kHighBits) != 0;
    if (special) break;
    length += sizeof word;
  }
  while (length < text.size() && plain(static_cast<unsigned char>(text[length]))) ++length;
  return length;
}

// Writes the archive's text straight into one string as the record is read:
// JSON as the connection's reader takes it, every text valid UTF-8 (a byte
// that is not part of a well-formed sequence becomes U+FFFD), nothing built
// in between.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text); }
  void key(std::string_view name) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  void text(std::string_view value) {
    out_.push_back('"');
    while (!value.empty()) {
      // The run that needs no escape goes in one copy.
      const std::size_t plain = plainRunLength(value);
      out_.append(value.substr(0, plain));
      value.remove_prefix(plain);
      if (value.empty()) break;
      const auto c = static_cast<unsigned char>(value.front());
      if (c >= 0x80) {
        const std::size_t length = utf8SequenceLength(value);
        out_.append(length == 0 ? std::string_view("\xEF\xBF\xBD") : value.substr(0, length));
        value.remove_prefix(std::max<std::size_t>(length, 1));
        continue;
      }
      value.remove_prefix(1);
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        default: {
          constexpr char kHex[] = "0123456789abcdef";
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escape, sizeof escape);
        }
      }
    }
    out_.push_back('"');
  }
  template <typename Integer>
  void number(Integer value) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, error == std::errc() ? end : digits);
  }
  void flag(bool value) { out_.append(value ? "true" : "false"); }
  void headers(const Transaction::Headers& fields) {
    out_.push_back('[');
    bool first = true;
    for (const auto& [name, value] : fields) {
      if (!std::exchange(first, false)) out_.push_back(',');
      out_.push_back('[');
      text(name);
      out_.push_back(',');
      text(value);
      out_.push_back(']');
    }
    out_.push_back(']');
  }

 private:
  std::string& out_;
};

// Writes `transaction`; `withTexts` false leaves its headers and bodies out
// and marks them as truncated.
void archive(Writer& write, const Transaction& transaction, bool withTexts) {
  static const Transaction::Headers kNoHeaders;
  const bool hadHeaders =
      !transaction.requestHeaders.empty() || !transaction.responseHeaders.empty();
  const bool hadRequestBody = transaction.requestBody && !transaction.requestBody->empty();
  write.raw("{");
  write.key("method");
  write.text(transaction.method);
  write.raw(",");
  write.key("url");
  write.text(transaction.url);
  write.raw(",");
  write.key("requestHeaders");
  write.headers(withTexts ? transaction.requestHeaders : kNoHeaders);
  if (transaction.requestBody) {
    write.raw(",");
    write.key("requestBody");
    write.text(withTexts ? std::string_view(*transaction.requestBody) : std::string_view());
  }
  write.raw(",");
  write.key("requestBodyTruncated");
  write.flag(transaction.requestBodyTruncated || (!withTexts && hadRequestBody));
  write.raw(",");
  write.key("protocol");
  write.text(transaction.protocol);
  write.raw(",");
  write.key("remoteAddress");
  write.text(transaction.remoteAddress);
  write.raw(",");
  write.key("remotePort");
  write.number(transaction.remotePort);
  write.raw(",");
  write.key("reusedConnection");
  write.flag(transaction.reusedConnection);
  write.raw(",");
  write.key("connectionId");
  write.text(transaction.connectionId);
  write.raw(",");
  write.key("statusCode");
  write.number(transaction.statusCode);
  write.raw(",");
  write.key("statusText");
  write.text(withTexts ? std::string_view(transaction.statusText) : std::string_view());
  write.raw(",");
  write.key("responseHeaders");
  write.headers(withTexts ? transaction.responseHeaders : kNoHeaders);
  write.raw(",");
  write.key("headersTruncated");
  write.flag(transaction.headersTruncated || (!withTexts && hadHeaders));
  write.raw(",");
  write.key("responseBody");
  write.text(withTexts ? std::string_view(transaction.responseBody) : std::string_view());
  write.raw(",");
  write.key("responseBodyTruncated");
  write.flag(transaction.responseBodyTruncated ||
             (!withTexts && !transaction.responseBody.empty()));
  write.raw(",");
  write.key("responseBodyBytes");
  write.number(transaction.responseBodyBytes);
  write.raw(",");
  write.key("fetchStart");
  write.number(microseconds(transaction.fetchStart));
  const std::pair<std::string_view, const std::optional<Transaction::TimePoint>*> moments[] = {
      {"domainLookupStart", &transaction.domainLookupStart},
      {"domainLookupEnd", &transaction.domainLookupEnd},
      {"connectStart", &transaction.connectStart},
      {"connectEnd", &transaction.connectEnd},
      {"secureConnectionStart", &transaction.secureConnectionStart},
      {"secureConnectionEnd", &transaction.secureConnectionEnd},
      {"requestStart", &transaction.requestStart},
      {"requestEnd", &transaction.requestEnd},
      {"responseStart", &transaction.responseStart},
      {"responseEnd", &transaction.responseEnd},
      {"roomWaitStart", &transaction.roomWaitStart},
      {"roomWaitEnd", &transaction.roomWaitEnd},
      {"endedAt", &transaction.endedAt},
  };
  for (const auto& [name, moment] : moments) {
    if (!*moment) continue;
    write.raw(",");
    write.key(name);
    write.number(microseconds(**moment));
  }
  write.raw(",");
  write.key("error");
  write.text(transaction.error);
  write.raw(",");
  write.key("peerCertificate");
  write.text(transaction.peerCertificate);
  write.raw(",");
  write.key("waitingFor");
  write.text(transaction.waitingFor);
  write.raw("}");
}

// The bytes of the texts that make a transaction large: its archive takes
// at least as many.
std::size_t largeTextBytes(const Transaction& transaction) {
  std::size_t total = transaction.requestBody.value_or("").size() + transaction.responseBody.size();
  for (const auto* fields : {&transaction.requestHeaders, &transaction.responseHeaders}) {
    for (const auto& [name, value] : *fields) total += name.size() + value.size();
  }
  return total;
}

// Reading, each member checked for its kind; any mismatch fails the whole.
class Reader {
 public:
  explicit Reader(const JSONValue& object) : object_(object), ok_(object.is_object()) {}

  bool ok() const { return ok_; }

  const JSONValue* find(const char* key) {
    if (!ok_) return nullptr;
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }
  const JSONValue* require(const char* key) {
    const JSONValue* value = find(key);
    if (!value) ok_ = false;
    return value;
  }
  void text(const char* key, std::string& out) {
    const JSONValue* value = require(key);
    if (value && value->is_string())
      out = value->get<std::string>();
    else
      ok_ = false;
  }
  void flag(const char* key, bool& out) {
    const JSONValue* value = require(key);
    if (value && value->is_boolean())
      out = value->get<bool>();
    else
      ok_ = false;
  }
  template <typename Integer>
  void integer(const char* key, Integer& out, std::int64_t minimum, std::int64_t maximum) {
    const JSONValue* value = require(key);
    if (!value || !value->is_number_integer()) {
      ok_ = false;
      return;
    }
    const std::int64_t number =
        value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX
            ? INT64_MAX
            : value->get<std::int64_t>();
    if (number < minimum || number > maximum)
      ok_ = false;
    else
      out = Integer(number);
  }
  void moment(const char* key, Transaction::TimePoint& out) {
    std::int64_t count = 0;
    integer(key, count, INT64_MIN / 2, INT64_MAX / 2);
    out = Transaction::TimePoint(std::chrono::duration_cast<Transaction::TimePoint::duration>(
        std::chrono::microseconds(count)));
  }
  void optionalMoment(const char* key, std::optional<Transaction::TimePoint>& out) {
    if (!find(key)) return;
    moment(key, out.emplace());
  }
  void headers(const char* key, Transaction::Headers& out) {
    const JSONValue* value = require(key);
    if (!value || !value->is_array()) {
      ok_ = false;
      return;
    }
    for (const JSONValue& field : *value) {
      if (!field.is_array() || field.size() != 2 || !field[0].is_string() ||
          !field[1].is_string()) {
        ok_ = false;
        return;
      }
      out.emplace_back(field[0].get<std::string>(), field[1].get<std::string>());
    }
  }

 private:
  const JSONValue& object_;
  bool ok_;
};

std::optional<Transaction> unarchiveTransaction(const JSONValue& object) {
  Transaction transaction;
  Reader read(object);
  read.text("method", transaction.method);
  read.text("url", transaction.url);
  read.headers("requestHeaders", transaction.requestHeaders);
  if (read.find("requestBody")) read.text("requestBody", transaction.requestBody.emplace());
  read.flag("requestBodyTruncated", transaction.requestBodyTruncated);
  read.text("protocol", transaction.protocol);
  read.text("remoteAddress", transaction.remoteAddress);
  read.integer("remotePort", transaction.remotePort, 0, 65535);
  read.flag("reusedConnection", transaction.reusedConnection);
  read.text("connectionId", transaction.connectionId);
  read.integer("statusCode", transaction.statusCode, 0, 999);
  read.text("statusText", transaction.statusText);
  read.headers("responseHeaders", transaction.responseHeaders);
  read.flag("headersTruncated", transaction.headersTruncated);
  read.text("responseBody", transaction.responseBody);
  read.flag("responseBodyTruncated", transaction.responseBodyTruncated);
  read.integer("responseBodyBytes", transaction.responseBodyBytes, 0, INT64_MAX);
  read.moment("fetchStart", transaction.fetchStart);
  read.optionalMoment("domainLookupStart", transaction.domainLookupStart);
  read.optionalMoment("domainLookupEnd", transaction.domainLookupEnd);
  read.optionalMoment("connectStart", transaction.connectStart);
  read.optionalMoment("connectEnd", transaction.connectEnd);
  read.optionalMoment("secureConnectionStart", transaction.secureConnectionStart);
  read.optionalMoment("secureConnectionEnd", transaction.secureConnectionEnd);
  read.optionalMoment("requestStart", transaction.requestStart);
  read.optionalMoment("requestEnd", transaction.requestEnd);
  read.optionalMoment("responseStart", transaction.responseStart);
  read.optionalMoment("responseEnd", transaction.responseEnd);
  read.optionalMoment("roomWaitStart", transaction.roomWaitStart);
  read.optionalMoment("roomWaitEnd", transaction.roomWaitEnd);
  read.optionalMoment("endedAt", transaction.endedAt);
  read.text("error", transaction.error);
  read.text("peerCertificate", transaction.peerCertificate);
  read.text("waitingFor", transaction.waitingFor);
  if (!read.ok()) return std::nullopt;
  return transaction;
}

std::optional<URLSessionTaskMetrics> unarchiveTask(const JSONValue& object) {
  URLSessionTaskMetrics task;
  Reader read(object);
  read.integer("redirectCount", task.redirectCount, 0, INT64_MAX);
  read.flag("completed", task.completed);
  const JSONValue* transactions = read.require("transactions");
  if (!read.ok() || !transactions->is_array() ||
      transactions->size() > URLSessionTaskMetrics::kMaximumTransactions) {
    return std::nullopt;
  }
  for (const JSONValue& each : *transactions) {
    std::optional<Transaction> transaction = unarchiveTransaction(each);
    if (!transaction) return std::nullopt;
    task.transactions.push_back(std::move(*transaction));
  }
  return task;
}

}  // namespace

std::string TaskMetricsArchive(const std::vector<URLSessionTaskMetrics>& tasks,
                               std::size_t budget) {
  std::string out;
  // Room for a usual record at once, so that writing it seldom grows the
  // text; more only as a larger one needs it.
  out.reserve(std::min<std::size_t>(budget, kUsualArchiveBytes));
  out.push_back('[');
  Writer write(out);
  // What must still follow what has been written: the closing brackets of
  // the list, the task and its transactions.
  std::size_t closing = 1;
  const auto fits = [&] { return out.size() + closing <= budget; };
  // Set once a transaction did not fit whole: the ones after it are not
  // written whole either, so the work stays bounded by the budget.
  bool stripping = false;
  bool full = false;
  for (const URLSessionTaskMetrics& task : tasks) {
    const std::size_t taskStart = out.size();
    if (taskStart > 1) write.raw(",");
    write.raw("{");
    write.key("redirectCount");
    write.number(task.redirectCount);
    write.raw(",");
    write.key("completed");
    write.flag(task.completed);
    write.raw(",");
    write.key("transactions");
    write.raw("[");
    closing += 2;  // "]}"
    if (!fits()) {
      out.resize(taskStart);
      closing -= 2;
      break;
    }
    bool firstTransaction = true;
    for (const Transaction& transaction : task.transactions) {
      const std::size_t start = out.size();
      const std::string_view comma = firstTransaction ? "" : ",";
      // Written whole only where it may fit: the texts alone bound it from below.
      bool written = false;
      if (!stripping && largeTextBytes(transaction) + start + closing <= budget) {
        write.raw(comma);
        archive(write, transaction, /*withTexts=*/true);
        written = fits();
        if (!written) out.resize(start);
      }
      if (!written) {
        stripping = true;
        write.raw(comma);
        archive(write, transaction, /*withTexts=*/false);
        if (!fits()) {
          out.resize(start);
          full = true;
          break;
        }
      }
      firstTransaction = false;
    }
    write.raw("]}");
    closing -= 2;
    if (full) break;
  }
  write.raw("]");
  return out;
}

std::optional<std::vector<URLSessionTaskMetrics>> TaskMetricsUnarchive(const JSONValue& archive) {
  if (!archive.is_array() || archive.size() > Activity::kMaximumTasks) return std::nullopt;
  std::vector<URLSessionTaskMetrics> tasks;
  for (const JSONValue& each : archive) {
    std::optional<URLSessionTaskMetrics> task = unarchiveTask(each);
    if (!task) return std::nullopt;
    tasks.push_back(std::move(*task));
  }
  return tasks;
}
