// Task records across the connection: what is archived within its budget
// reads back the same, the budget holds whatever the record holds, and a
// malformed archive reads as nothing.

#include "platform/Foundation/ipc/TaskMetricsArchive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/JSONSerialization.h"

namespace {

using Transaction = URLSessionTaskTransactionMetrics;

// A transaction with every text at its cap, in characters that the JSON
// text spells with six bytes each.
Transaction fullTransaction() {
  Transaction transaction;
  const std::string escaped(Transaction::kMaximumBodyBytes, '\x01');
  transaction.method = "POST";
  transaction.url = "https://127.0.0.1:8443/" + std::string(Transaction::kMaximumHeaderBytes, 'u');
  transaction.requestHeaders = {{"X-Escaped", escaped.substr(0, Transaction::kMaximumHeaderBytes)}};
  transaction.requestBody = escaped;
  transaction.requestBodyTruncated = true;
  transaction.protocol = "HTTP/2";
  transaction.remoteAddress = "::1";
  transaction.remotePort = 8443;
  transaction.reusedConnection = true;
  transaction.connectionId = "51234-7";
  transaction.statusCode = 500;
  transaction.statusText = "Internal \x01 Error";
  transaction.responseHeaders = {{"Content-Type", "text/plain"}, {"X-Escaped", "\""}};
  transaction.headersTruncated = true;
  transaction.responseBody = escaped;
  transaction.responseBodyTruncated = true;
  transaction.responseBodyBytes = std::size_t(1) << 40;
  const auto start =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  transaction.roomWaitStart = start - std::chrono::seconds(6);
  transaction.roomWaitEnd = start;
  transaction.fetchStart = start;
  transaction.connectStart = start + std::chrono::microseconds(1);
  transaction.connectEnd = start + std::chrono::microseconds(2);
  transaction.requestStart = start + std::chrono::microseconds(3);
  transaction.responseEnd = start + std::chrono::seconds(4);
  transaction.endedAt = start + std::chrono::seconds(5);
  transaction.error = "no data for 10 s";
  transaction.peerCertificate = "subject \"CN=a\", names DNS:a";
  transaction.waitingFor = "the answer";
  return transaction;
}

URLSessionTaskMetrics fullTask() {
  URLSessionTaskMetrics task;
  task.transactions.assign(URLSessionTaskMetrics::kMaximumTransactions, fullTransaction());
  task.redirectCount = URLSessionTaskMetrics::kMaximumTransactions - 1;
  task.completed = true;
  return task;
}

TEST(TaskMetricsArchiveTest, ReadsBackWhatWasArchived) {
  URLSessionTaskMetrics task;
  task.transactions = {fullTransaction(), Transaction{}};
  task.transactions[1].method = "GET";
  task.redirectCount = 1;
  const std::vector<URLSessionTaskMetrics> tasks = {task, URLSessionTaskMetrics{}};
  const std::string archive = TaskMetricsArchive(tasks, SIZE_MAX);
  std::optional<std::vector<URLSessionTaskMetrics>> back = TaskMetricsUnarchive(archive);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(TaskMetricsArchive(*back, SIZE_MAX), archive);
  const Transaction& first = (*back)[0].transactions[0];
  EXPECT_EQ(first.fetchStart, fullTransaction().fetchStart);
  EXPECT_EQ(first.connectEnd, fullTransaction().connectEnd);
  EXPECT_EQ(first.roomWaitStart, fullTransaction().roomWaitStart);
  EXPECT_EQ(first.roomWaitEnd, fullTransaction().roomWaitEnd);
  EXPECT_EQ(first.peerCertificate, fullTransaction().peerCertificate);
  EXPECT_FALSE(first.domainLookupStart);
  EXPECT_EQ(first.responseBody, fullTransaction().responseBody);
  EXPECT_EQ(first.statusText, fullTransaction().statusText);
  EXPECT_EQ(first.connectionId, fullTransaction().connectionId);
  EXPECT_EQ(first.endedAt, fullTransaction().endedAt);
  EXPECT_FALSE((*back)[0].transactions[1].endedAt);
  EXPECT_FALSE((*back)[0].transactions[1].requestBody);
}

TEST(TaskMetricsArchiveTest, WritesEveryTextAsValidJson) {
  // What a server may send, and what the record reads back.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\"quoted\" \\ \b\f\n\r\t\x01\x1f", "\"quoted\" \\ \b\f\n\r\t\x01\x1f"},
      {"z\xc3\xb3\xc5\x82w \xe2\x82\xac \xf0\x9f\x94\x94",
       "z\xc3\xb3\xc5\x82w \xe2\x82\xac \xf0\x9f\x94\x94"},
      // A lone continuation byte, a cut sequence, an overlong form, a
      // surrogate and a code point above U+10FFFF each become U+FFFD.
      {std::string("a\x80") + "b", std::string("a\xef\xbf\xbd") + "b"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x94", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [sent, read] : cases) {
    SCOPED_TRACE(read);
    URLSessionTaskMetrics task;
    task.transactions.emplace_back().responseBody = sent;
    task.transactions[0].responseHeaders = {{sent, sent}};
    const std::string archive = TaskMetricsArchive({task}, SIZE_MAX);
    std::optional<JSONValue> parsed = JSONSerialization::JSONObjectWithData(archive, 8);
    ASSERT_TRUE(parsed);
    std::optional<std::vector<URLSessionTaskMetrics>> back = TaskMetricsUnarchive(archive);
    ASSERT_TRUE(back);
    const Transaction& transaction = (*back)[0].transactions[0];
    EXPECT_EQ(transaction.responseBody, read);
    EXPECT_EQ(transaction.responseHeaders, (Transaction::Headers{{read, read}}));
  }
}

TEST(TaskMetricsArchiveTest, StaysWithinItsBudgetGivingUpTheEndFirst) {
  const std::vector<URLSessionTaskMetrics> tasks(Activity::kMaximumTasks, fullTask());
  URLSessionTaskMetrics first = fullTask();
  first.transactions.resize(1);
  // What the first exchange takes whole, to the byte.
  const std::size_t whole = TaskMetricsArchive({first}, SIZE_MAX).size();
  for (const std::size_t budget : {std::size_t(0), std::size_t(2), std::size_t(100), whole - 1,
                                   whole, std::size_t(64 * 1024), std::size_t(1 << 20)}) {
    SCOPED_TRACE(budget);
    const std::string archive = TaskMetricsArchive(tasks, budget);
    EXPECT_LE(archive.size(), std::max<std::size_t>(budget, 2));
    std::optional<std::vector<URLSessionTaskMetrics>> back = TaskMetricsUnarchive(archive);
    ASSERT_TRUE(back);
    if (budget >= whole) {
      // The first exchange is kept whole.
      ASSERT_FALSE(back->empty());
      ASSERT_FALSE((*back)[0].transactions.empty());
      EXPECT_TRUE((*back)[0].transactions[0].responseBody == fullTransaction().responseBody);
    }
    if (budget == whole - 1) {
      // Later exchanges may follow, as far as they fit without texts.
      ASSERT_FALSE(back->empty());
      ASSERT_FALSE((*back)[0].transactions.empty());
      // Without its texts, but saying so.
      const Transaction& stripped = (*back)[0].transactions[0];
      EXPECT_EQ(stripped.responseBody, "");
      EXPECT_TRUE(stripped.responseBodyTruncated);
      EXPECT_TRUE(stripped.requestHeaders.empty());
      EXPECT_TRUE(stripped.headersTruncated);
      EXPECT_EQ(stripped.statusCode, 500);
    }
  }
}

TEST(TaskMetricsArchiveTest, AnythingElseReadsAsNothing) {
  const JSONValue good =
      JSONValue::parse(TaskMetricsArchive({URLSessionTaskMetrics{{fullTransaction()}}}, SIZE_MAX));
  ASSERT_TRUE(TaskMetricsUnarchive(good.dump()));
  auto with = [&good](const std::string& key, JSONValue value) {
    JSONValue changed = good;
    changed[0]["transactions"][0][key] = std::move(value);
    return changed;
  };
  auto without = [&good](const std::string& key) {
    JSONValue changed = good;
    changed[0]["transactions"][0].erase(key);
    return changed;
  };
  JSONValue tooManyTasks = JSONValue::array();
  for (std::size_t index = 0; index <= Activity::kMaximumTasks; ++index) {
    tooManyTasks.push_back(good[0]);
  }
  JSONValue tooManyTransactions = good;
  for (std::size_t index = 0; index < URLSessionTaskMetrics::kMaximumTransactions; ++index) {
    tooManyTransactions[0]["transactions"].push_back(good[0]["transactions"][0]);
  }
  JSONValue noCompleted = good;
  noCompleted[0].erase("completed");
  const std::vector<JSONValue> cases = {
      JSONValue::object(),
      JSONValue::array({1}),
      tooManyTasks,
      tooManyTransactions,
      noCompleted,
      without("method"),
      without("fetchStart"),
      without("responseHeaders"),
      with("statusCode", "200"),
      with("statusCode", 1000),
      with("remotePort", -1),
      with("remotePort", 65536),
      with("responseBodyBytes", -1),
      with("reusedConnection", 1),
      with("statusText", 503),
      with("connectionId", 1),
      with("endedAt", "later"),
      with("requestHeaders", JSONValue::array({JSONValue::array({"only a name"})})),
      with("requestHeaders", JSONValue::array({JSONValue::array({"Name", 1})})),
      with("connectEnd", "soon"),
      with("requestBody", nullptr),
      with("requestBody", 1),
      with("fetchStart", 1.5),
      // Moments the record's clock cannot hold, in nanoseconds, either way.
      with("fetchStart", INT64_MAX / 1000),
      with("responseEnd", INT64_MIN / 1000),
      with("requestHeaders", JSONValue::array({JSONValue::array({"Name", "value", "more"})})),
      with("requestHeaders", JSONValue::object()),
      with("responseHeaders", JSONValue::array({"Name: value"})),
  };
  // Read whole or for an outcome, the whole archive is checked: a fault in
  // what an outcome never reads (a request's header fields and body, an
  // earlier task) still refuses it.
  for (const TaskMetricsKept kept : {TaskMetricsKept::whole, TaskMetricsKept::lastTaskAnswers}) {
    SCOPED_TRACE(kept == TaskMetricsKept::whole ? "whole" : "for an outcome");
    for (const JSONValue& archive : cases) {
      SCOPED_TRACE(archive.dump().substr(0, 200));
      EXPECT_FALSE(TaskMetricsUnarchive(archive.dump(), kept));
      // Broken in the first of two tasks.
      JSONValue two = archive;
      if (two.is_array() && !two.empty() && two.size() <= Activity::kMaximumTasks - 1) {
        two.push_back(good[0]);
        EXPECT_FALSE(TaskMetricsUnarchive(two.dump(), kept));
      }
    }
    // What a tree cannot hold: a member said twice, text that is not one
    // JSON value, an unknown member nested past every record's depth.
    const std::string text = good.dump();
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const std::string texts[] = {
        R"([{"redirectCount":0,"redirectCount":0,"completed":true,"transactions":[]}])",
        std::string(text).insert(text.find("\"method\""), R"("url":"x",)"),
        text + "]",
        text.substr(0, text.size() - 1),
        R"([{"redirectCount":0,"completed":true,"transactions":[],"later":)" + deep + "}]",
    };
    for (const std::string& archive : texts) {
      SCOPED_TRACE(archive.substr(0, 200));
      EXPECT_FALSE(TaskMetricsUnarchive(archive, kept));
    }
    // A member the reader does not know is passed over, however it nests.
    JSONValue later = with("later", {{"deep", JSONValue::array({1, {{"x", nullptr}}, "t", 2.5})}});
    later[0]["after"] = JSONValue::array({true});
    std::optional<std::vector<URLSessionTaskMetrics>> read =
        TaskMetricsUnarchive(later.dump(), kept);
    ASSERT_TRUE(read);
    const std::optional<std::vector<URLSessionTaskMetrics>> plain =
        TaskMetricsUnarchive(text, kept);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(TaskMetricsArchive(*read, SIZE_MAX) == TaskMetricsArchive(*plain, SIZE_MAX));
  }
}

}  // namespace
