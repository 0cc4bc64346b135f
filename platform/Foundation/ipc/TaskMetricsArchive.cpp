#include "platform/Foundation/ipc/TaskMetricsArchive.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/Foundation/Activity.h"

namespace {

using Transaction = URLSessionTaskTransactionMetrics;
using Json = nlohmann::ordered_json;

// Exactly as the connection writes its messages, so that a size measured
// here is the size it takes there.
std::size_t dumpedSize(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

std::int64_t microseconds(Transaction::TimePoint moment) {
  return std::chrono::duration_cast<std::chrono::microseconds>(moment.time_since_epoch()).count();
}

Json headers(const Transaction::Headers& fields) {
  Json list = Json::array();
  for (const auto& [name, value] : fields) list.push_back(Json::array({name, value}));
  return list;
}

Json archive(const Transaction& transaction) {
  Json object;
  object["method"] = transaction.method;
  object["url"] = transaction.url;
  object["requestHeaders"] = headers(transaction.requestHeaders);
  if (transaction.requestBody) object["requestBody"] = *transaction.requestBody;
  object["requestBodyTruncated"] = transaction.requestBodyTruncated;
  object["protocol"] = transaction.protocol;
  object["remoteAddress"] = transaction.remoteAddress;
  object["remotePort"] = transaction.remotePort;
  object["reusedConnection"] = transaction.reusedConnection;
  object["statusCode"] = transaction.statusCode;
  object["responseHeaders"] = headers(transaction.responseHeaders);
  object["headersTruncated"] = transaction.headersTruncated;
  object["responseBody"] = transaction.responseBody;
  object["responseBodyTruncated"] = transaction.responseBodyTruncated;
  object["responseBodyBytes"] = transaction.responseBodyBytes;
  object["fetchStart"] = microseconds(transaction.fetchStart);
  const std::pair<const char*, const std::optional<Transaction::TimePoint>*> moments[] = {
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
  };
  for (const auto& [name, moment] : moments) {
    if (*moment) object[name] = microseconds(**moment);
  }
  object["error"] = transaction.error;
  object["peerCertificate"] = transaction.peerCertificate;
  object["waitingFor"] = transaction.waitingFor;
  return object;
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

// The transaction without the texts that make it large.
Transaction withoutTexts(Transaction transaction) {
  transaction.headersTruncated = transaction.headersTruncated ||
                                 !transaction.requestHeaders.empty() ||
                                 !transaction.responseHeaders.empty();
  transaction.requestHeaders.clear();
  transaction.responseHeaders.clear();
  if (transaction.requestBody && !transaction.requestBody->empty()) {
    transaction.requestBody->clear();
    transaction.requestBodyTruncated = true;
  }
  if (!transaction.responseBody.empty()) {
    transaction.responseBody.clear();
    transaction.responseBodyTruncated = true;
  }
  return transaction;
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
    if (value && value->is_string()) out = value->get<std::string>();
    else ok_ = false;
  }
  void flag(const char* key, bool& out) {
    const JSONValue* value = require(key);
    if (value && value->is_boolean()) out = value->get<bool>();
    else ok_ = false;
  }
  template <typename Integer>
  void integer(const char* key, Integer& out, std::int64_t minimum, std::int64_t maximum) {
    const JSONValue* value = require(key);
    if (!value || !value->is_number_integer()) {
      ok_ = false;
      return;
    }
    const std::int64_t number = value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX
                                    ? INT64_MAX
                                    : value->get<std::int64_t>();
    if (number < minimum || number > maximum) ok_ = false;
    else out = Integer(number);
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
      if (!field.is_array() || field.size() != 2 || !field[0].is_string() || !field[1].is_string()) {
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
  read.integer("statusCode", transaction.statusCode, 0, 999);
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

nlohmann::ordered_json TaskMetricsArchive(const std::vector<URLSessionTaskMetrics>& tasks,
                                          std::size_t budget) {
  Json list = Json::array();
  std::size_t used = 2;  // "[]"
  // Set once a transaction did not fit whole: the ones after it are not
  // measured whole either, so the work stays bounded by the budget.
  bool stripping = false;
  for (const URLSessionTaskMetrics& task : tasks) {
    Json object;
    object["redirectCount"] = task.redirectCount;
    object["completed"] = task.completed;
    object["transactions"] = Json::array();
    // Each element costs its text, and a separating comma after the first.
    const std::size_t taskSize = dumpedSize(object) + (list.empty() ? 0 : 1);
    if (taskSize > budget - std::min(budget, used)) break;
    used += taskSize;
    bool full = false;
    for (const Transaction& transaction : task.transactions) {
      // Measured only where it may fit: the texts alone bound it from below.
      const std::size_t comma = object["transactions"].empty() ? 0 : 1;
      const bool mayFit = !stripping && largeTextBytes(transaction) <= budget - used;
      Json entry = mayFit ? archive(transaction) : Json();
      std::size_t size = mayFit ? dumpedSize(entry) + comma : SIZE_MAX;
      if (size > budget - used) {
        stripping = true;
        entry = archive(withoutTexts(transaction));
        size = dumpedSize(entry) + comma;
      }
      if (size > budget - used) {
        full = true;
        break;
      }
      used += size;
      object["transactions"].push_back(std::move(entry));
    }
    list.push_back(std::move(object));
    if (full) break;
  }
  return list;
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
