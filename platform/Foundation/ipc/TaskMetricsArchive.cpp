#include "platform/Foundation/ipc/TaskMetricsArchive.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/JSONSerialization.h"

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
      std::size_t plain = 0;
      while (plain < value.size()) {
        const auto c = static_cast<unsigned char>(value[plain]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++plain;
      }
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

enum class TaskMetricsArchiveReader::Field : std::uint8_t {
  unknown,
  // A task's members.
  redirectCount,
  completed,
  transactions,
  // A transaction's.
  method,
  url,
  requestHeaders,
  requestBody,
  requestBodyTruncated,
  protocol,
  remoteAddress,
  remotePort,
  reusedConnection,
  connectionId,
  statusCode,
  statusText,
  responseHeaders,
  headersTruncated,
  responseBody,
  responseBodyTruncated,
  responseBodyBytes,
  fetchStart,
  domainLookupStart,
  domainLookupEnd,
  connectStart,
  connectEnd,
  secureConnectionStart,
  secureConnectionEnd,
  requestStart,
  requestEnd,
  responseStart,
  responseEnd,
  roomWaitStart,
  roomWaitEnd,
  endedAt,
  error,
  peerCertificate,
  waitingFor,
};

namespace {

using Field = TaskMetricsArchiveReader::Field;

enum class Kind : std::uint8_t { text, flag, integer, moment, headers, list };

struct Member {
  std::string_view name;
  Field field;
  Kind kind;
  bool required;
  std::int64_t minimum = 0, maximum = 0;  // For an integer.
};

// The bounds of a moment's microseconds: half of what the record's clock
// holds (past 2100 either way), so that a moment and the time between two
// moments both fit it.
constexpr std::int64_t kLatestMoment =
    std::chrono::duration_cast<std::chrono::microseconds>(Transaction::TimePoint::duration::max())
        .count() /
    2;
constexpr std::int64_t kEarliestMoment = -kLatestMoment;

constexpr Member kTaskMembers[] = {
    {"redirectCount", Field::redirectCount, Kind::integer, true, 0, INT64_MAX},
    {"completed", Field::completed, Kind::flag, true},
    {"transactions", Field::transactions, Kind::list, true},
};

// In the order the archive writes them, so that a name is most often found
// at the first look, just after the one before it.
constexpr Member kTransactionMembers[] = {
    {"method", Field::method, Kind::text, true},
    {"url", Field::url, Kind::text, true},
    {"requestHeaders", Field::requestHeaders, Kind::headers, true},
    {"requestBody", Field::requestBody, Kind::text, false},
    {"requestBodyTruncated", Field::requestBodyTruncated, Kind::flag, true},
    {"protocol", Field::protocol, Kind::text, true},
    {"remoteAddress", Field::remoteAddress, Kind::text, true},
    {"remotePort", Field::remotePort, Kind::integer, true, 0, 65535},
    {"reusedConnection", Field::reusedConnection, Kind::flag, true},
    {"connectionId", Field::connectionId, Kind::text, true},
    {"statusCode", Field::statusCode, Kind::integer, true, 0, 999},
    {"statusText", Field::statusText, Kind::text, true},
    {"responseHeaders", Field::responseHeaders, Kind::headers, true},
    {"headersTruncated", Field::headersTruncated, Kind::flag, true},
    {"responseBody", Field::responseBody, Kind::text, true},
    {"responseBodyTruncated", Field::responseBodyTruncated, Kind::flag, true},
    {"responseBodyBytes", Field::responseBodyBytes, Kind::integer, true, 0, INT64_MAX},
    {"fetchStart", Field::fetchStart, Kind::moment, true, kEarliestMoment, kLatestMoment},
    {"domainLookupStart", Field::domainLookupStart, Kind::moment, false, kEarliestMoment,
     kLatestMoment},
    {"domainLookupEnd", Field::domainLookupEnd, Kind::moment, false, kEarliestMoment,
     kLatestMoment},
    {"connectStart", Field::connectStart, Kind::moment, false, kEarliestMoment, kLatestMoment},
    {"connectEnd", Field::connectEnd, Kind::moment, false, kEarliestMoment, kLatestMoment},
    {"secureConnectionStart", Field::secureConnectionStart, Kind::moment, false, kEarliestMoment,
     kLatestMoment},
    {"secureConnectionEnd", Field::secureConnectionEnd, Kind::moment, false, kEarliestMoment,
     kLatestMoment},
    {"requestStart", Field::requestStart, Kind::moment, false, kEarliestMoment, kLatestMoment},
    {"requestEnd", Field::requestEnd, Kind::moment, false, kEarliestMoment, kLatestMoment},
    {"responseStart", Field::responseStart, Kind::moment, false, kEarliestMoment, kLatestMoment},
    {"responseEnd", Field::responseEnd, Kind::moment, false, kEarliestMoment, kLatestMoment},
    {"roomWaitStart", Field::roomWaitStart, Kind::moment, false, kEarliestMoment, kLatestMoment},
    {"roomWaitEnd", Field::roomWaitEnd, Kind::moment, false, kEarliestMoment, kLatestMoment},
    {"endedAt", Field::endedAt, Kind::moment, false, kEarliestMoment, kLatestMoment},
    {"error", Field::error, Kind::text, true},
    {"peerCertificate", Field::peerCertificate, Kind::text, true},
    {"waitingFor", Field::waitingFor, Kind::text, true},
};

constexpr std::uint64_t bit(Field field) { return std::uint64_t{1} << static_cast<int>(field); }

template <std::size_t N>
constexpr std::uint64_t requiredOf(const Member (&members)[N]) {
  std::uint64_t mask = 0;
  for (const Member& member : members) {
    if (member.required) mask |= bit(member.field);
  }
  return mask;
}
constexpr std::uint64_t kTaskRequired = requiredOf(kTaskMembers);
constexpr std::uint64_t kTransactionRequired = requiredOf(kTransactionMembers);

// The member named `name`, looked for first at `next` (the archive writes
// them in order, so most often found at the first look), which then moves
// past it; null for a name the archive does not know.
template <std::size_t N>
const Member* lookUp(const Member (&members)[N], std::string_view name, std::size_t& next) {
  for (std::size_t step = 0; step < N; ++step) {
    const std::size_t index = (next + step) % N;
    if (members[index].name == name) {
      next = index + 1;
      return &members[index];
    }
  }
  return nullptr;
}

const Member& describe(Field field) {
  for (const Member& member : kTaskMembers) {
    if (member.field == field) return member;
  }
  for (const Member& member : kTransactionMembers) {
    if (member.field == field) return member;
  }
  static constexpr Member kUnknown = {"", Field::unknown, Kind::text, false};
  return kUnknown;
}

std::string* textOf(Transaction& transaction, Field field) {
  switch (field) {
    case Field::method:
      return &transaction.method;
    case Field::url:
      return &transaction.url;
    case Field::requestBody:
      return &transaction.requestBody.emplace();
    case Field::protocol:
      return &transaction.protocol;
    case Field::remoteAddress:
      return &transaction.remoteAddress;
    case Field::connectionId:
      return &transaction.connectionId;
    case Field::statusText:
      return &transaction.statusText;
    case Field::responseBody:
      return &transaction.responseBody;
    case Field::error:
      return &transaction.error;
    case Field::peerCertificate:
      return &transaction.peerCertificate;
    case Field::waitingFor:
      return &transaction.waitingFor;
    default:
      return nullptr;
  }
}

bool* flagOf(Transaction& transaction, Field field) {
  switch (field) {
    case Field::requestBodyTruncated:
      return &transaction.requestBodyTruncated;
    case Field::reusedConnection:
      return &transaction.reusedConnection;
    case Field::headersTruncated:
      return &transaction.headersTruncated;
    case Field::responseBodyTruncated:
      return &transaction.responseBodyTruncated;
    default:
      return nullptr;
  }
}

std::optional<Transaction::TimePoint>* optionalMomentOf(Transaction& transaction, Field field) {
  switch (field) {
    case Field::domainLookupStart:
      return &transaction.domainLookupStart;
    case Field::domainLookupEnd:
      return &transaction.domainLookupEnd;
    case Field::connectStart:
      return &transaction.connectStart;
    case Field::connectEnd:
      return &transaction.connectEnd;
    case Field::secureConnectionStart:
      return &transaction.secureConnectionStart;
    case Field::secureConnectionEnd:
      return &transaction.secureConnectionEnd;
    case Field::requestStart:
      return &transaction.requestStart;
    case Field::requestEnd:
      return &transaction.requestEnd;
    case Field::responseStart:
      return &transaction.responseStart;
    case Field::responseEnd:
      return &transaction.responseEnd;
    case Field::roomWaitStart:
      return &transaction.roomWaitStart;
    case Field::roomWaitEnd:
      return &transaction.roomWaitEnd;
    case Field::endedAt:
      return &transaction.endedAt;
    default:
      return nullptr;
  }
}

Transaction::TimePoint momentAt(std::int64_t microseconds) {
  return Transaction::TimePoint(std::chrono::duration_cast<Transaction::TimePoint::duration>(
      std::chrono::microseconds(microseconds)));
}

// The deepest an unknown member's value may nest: far more than a record
// of a later version would need, and a bound on a hostile one.
constexpr std::size_t kMaximumSkippedDepth = 64;

}  // namespace

TaskMetricsArchiveReader::TaskMetricsArchiveReader(TaskMetricsKept kept) : kept_(kept) {}

bool TaskMetricsArchiveReader::fail() {
  where_ = Where::failed;
  tasks_.clear();
  return false;
}

bool TaskMetricsArchiveReader::done() const { return where_ == Where::done; }

std::vector<URLSessionTaskMetrics> TaskMetricsArchiveReader::take() { return std::move(tasks_); }

bool TaskMetricsArchiveReader::taken() {
  where_ = where_ == Where::taskValue ? Where::task : Where::transaction;
  return true;
}

bool TaskMetricsArchiveReader::null() {
  if (where_ == Where::skipped) return true;
  if ((where_ == Where::taskValue || where_ == Where::value) && pending_ == Field::unknown)
    return taken();
  return fail();
}

bool TaskMetricsArchiveReader::boolean(bool value) {
  if (where_ == Where::skipped) return true;
  if (where_ != Where::taskValue && where_ != Where::value) return fail();
  if (pending_ == Field::unknown) return taken();
  if (describe(pending_).kind != Kind::flag) return fail();
  if (where_ == Where::taskValue) {
    task().completed = value;
  } else {
    *flagOf(transaction_, pending_) = value;
  }
  return taken();
}

bool TaskMetricsArchiveReader::integer(std::int64_t value) {
  if (where_ == Where::skipped) return true;
  if (where_ != Where::taskValue && where_ != Where::value) return fail();
  if (pending_ == Field::unknown) return taken();
  const Member& member = describe(pending_);
  if ((member.kind != Kind::integer && member.kind != Kind::moment) || value < member.minimum ||
      value > member.maximum) {
    return fail();
  }
  switch (pending_) {
    case Field::redirectCount:
      task().redirectCount = static_cast<std::size_t>(value);
      break;
    case Field::remotePort:
      transaction_.remotePort = static_cast<int>(value);
      break;
    case Field::statusCode:
      transaction_.statusCode = static_cast<long>(value);
      break;
    case Field::responseBodyBytes:
      transaction_.responseBodyBytes = static_cast<std::size_t>(value);
      break;
    case Field::fetchStart:
      transaction_.fetchStart = momentAt(value);
      break;
    default:
      *optionalMomentOf(transaction_, pending_) = momentAt(value);
  }
  return taken();
}

bool TaskMetricsArchiveReader::number_integer(number_integer_t value) { return integer(value); }

bool TaskMetricsArchiveReader::number_unsigned(number_unsigned_t value) {
  return integer(value > number_unsigned_t(INT64_MAX) ? INT64_MAX : std::int64_t(value));
}

bool TaskMetricsArchiveReader::number_float(number_float_t, const string_t&) {
  if (where_ == Where::skipped) return true;
  if ((where_ == Where::taskValue || where_ == Where::value) && pending_ == Field::unknown)
    return taken();
  return fail();  // Every number the archive knows is whole.
}

bool TaskMetricsArchiveReader::string(string_t& value) {
  switch (where_) {
    case Where::skipped:
      return true;
    case Where::field:
      if (fieldParts_ == 2) return fail();
      (fieldParts_++ == 0 ? headerField_.first : headerField_.second) = std::move(value);
      return true;
    case Where::taskValue:
    case Where::value:
      break;
    default:
      return fail();
  }
  if (pending_ == Field::unknown) return taken();
  if (where_ == Where::taskValue || describe(pending_).kind != Kind::text) return fail();
  // What a push's outcome never reads is checked and dropped.
  if (pending_ == Field::requestBody && kept_ == TaskMetricsKept::lastTaskAnswers) return taken();
  *textOf(transaction_, pending_) = std::move(value);
  return taken();
}

bool TaskMetricsArchiveReader::binary(binary_t&) { return fail(); }  // JSON text has none.

bool TaskMetricsArchiveReader::key(string_t& name) {
  if (where_ == Where::skipped) return true;
  const bool inTask = where_ == Where::task;
  if (!inTask && where_ != Where::transaction) return fail();
  const Member* member = inTask ? lookUp(kTaskMembers, name, nextMember_)
                                : lookUp(kTransactionMembers, name, nextMember_);
  if (member == nullptr) {
    pending_ = Field::unknown;
  } else {
    std::uint64_t& seen = inTask ? taskSeen_ : transactionSeen_;
    if (seen & bit(member->field)) return fail();  // A member said twice.
    seen |= bit(member->field);
    pending_ = member->field;
  }
  where_ = inTask ? Where::taskValue : Where::value;
  return true;
}

bool TaskMetricsArchiveReader::start_object(std::size_t) { return enter(/*array=*/false); }
bool TaskMetricsArchiveReader::start_array(std::size_t) { return enter(/*array=*/true); }
bool TaskMetricsArchiveReader::end_object() { return leave(/*array=*/false); }
bool TaskMetricsArchiveReader::end_array() { return leave(/*array=*/true); }

bool TaskMetricsArchiveReader::enter(bool array) {
  if (where_ == Where::skipped) return ++skipDepth_ <= kMaximumSkippedDepth || fail();
  if ((where_ == Where::taskValue || where_ == Where::value) && pending_ == Field::unknown) {
    skippedIn_ = where_ == Where::taskValue ? Where::task : Where::transaction;
    skipDepth_ = 1;
    where_ = Where::skipped;
    return true;
  }
  switch (where_) {
    case Where::start:
      if (!array) return fail();
      where_ = Where::tasks;
      return true;
    case Where::tasks:
      if (array || taskCount_ == Activity::kMaximumTasks) return fail();
      ++taskCount_;
      // Only the last task is kept for an outcome: each one read replaces it.
      if (kept_ == TaskMetricsKept::lastTaskAnswers) tasks_.clear();
      tasks_.emplace_back();
      taskSeen_ = 0;
      nextMember_ = 0;
      pending_ = Field::unknown;
      where_ = Where::task;
      return true;
    case Where::taskValue:
      if (!array || pending_ != Field::transactions) return fail();
      where_ = Where::transactions;
      return true;
    case Where::transactions:
      if (array || task().transactions.size() == URLSessionTaskMetrics::kMaximumTransactions)
        return fail();
      transaction_ = Transaction{};
      transactionSeen_ = 0;
      nextMember_ = 0;
      pending_ = Field::unknown;
      where_ = Where::transaction;
      return true;
    case Where::value:
      if (!array || describe(pending_).kind != Kind::headers) return fail();
      headers_ = pending_ == Field::responseHeaders ? &transaction_.responseHeaders
                 : kept_ == TaskMetricsKept::whole  ? &transaction_.requestHeaders
                                                    : nullptr;
      where_ = Where::fields;
      return true;
    case Where::fields:
      if (!array) return fail();
      fieldParts_ = 0;
      where_ = Where::field;
      return true;
    default:
      return fail();
  }
}

bool TaskMetricsArchiveReader::leave(bool array) {
  if (where_ == Where::skipped) {
    if (--skipDepth_ == 0) where_ = skippedIn_;
    return true;
  }
  switch (where_) {
    case Where::tasks:
      if (!array) return fail();
      where_ = Where::done;
      return true;
    case Where::task:
      if (array || (taskSeen_ & kTaskRequired) != kTaskRequired) return fail();
      where_ = Where::tasks;
      return true;
    case Where::transactions:
      if (!array) return fail();
      nextMember_ = 0;
      where_ = Where::task;
      return true;
    case Where::transaction:
      if (array || (transactionSeen_ & kTransactionRequired) != kTransactionRequired) return fail();
      task().transactions.push_back(std::move(transaction_));
      where_ = Where::transactions;
      return true;
    case Where::fields:
      if (!array) return fail();
      where_ = Where::transaction;
      return true;
    case Where::field:
      if (!array || fieldParts_ != 2) return fail();
      if (headers_ != nullptr) headers_->push_back(std::move(headerField_));
      where_ = Where::fields;
      return true;
    default:
      return fail();
  }
}

std::optional<std::vector<URLSessionTaskMetrics>> TaskMetricsUnarchive(std::string_view archive,
                                                                       TaskMetricsKept kept) {
  TaskMetricsArchiveReader reader(kept);
  if (!JSONSerialization::readEvents(archive, reader) || !reader.done()) return std::nullopt;
  return reader.take();
}
