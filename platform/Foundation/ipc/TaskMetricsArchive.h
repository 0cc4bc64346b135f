// The task records of a delivery as the connection between the phone and
// its extension carries them: JSON text within a byte budget on the way out,
// written straight from the records, read back strictly on the way in. Pure
// functions, safe on any thread; a reader belongs to the thread that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/URLSessionTaskMetrics.h"

// `tasks` as the compact text of a JSON array of at most `budget` bytes
// (and at least the two of "[]"; the count is exact, so a record may take
// the budget to its last byte), in order: from the first transaction that
// does not fit whole on, transactions go without their headers and bodies
// (marked as truncated), and the first that does not fit even so ends the
// archive.
// Texts are valid UTF-8 in it: a byte of a record's text that is not part of
// a well-formed sequence is written as U+FFFD.
std::string TaskMetricsArchive(const std::vector<URLSessionTaskMetrics>& tasks, std::size_t budget);

// How much of an archive a reader keeps. Either way the whole archive is
// checked; `lastTaskAnswers` keeps only the last task, without its
// requests' header fields and bodies: what a push's outcome reads of it.
enum class TaskMetricsKept { whole, lastTaskAnswers };

// Reads an archive from the JSON events of its text as they stream past
// (nlohmann-json's SAX interface; the caller feeds it the events of the
// archive's value alone), building what it keeps straight from them, no
// tree in between. An event returns false once the archive is not
// well-formed (see TaskMetricsUnarchive), and the reader takes no more.
class TaskMetricsArchiveReader : public JSONEventTypes {
 public:
  // A member of a task or a transaction, by name (defined with the reading).
  enum class Field : std::uint8_t;

  explicit TaskMetricsArchiveReader(TaskMetricsKept kept = TaskMetricsKept::whole);
  TaskMetricsArchiveReader(const TaskMetricsArchiveReader&) = delete;
  TaskMetricsArchiveReader& operator=(const TaskMetricsArchiveReader&) = delete;

  bool null();
  bool boolean(bool value);
  bool number_integer(number_integer_t value);
  bool number_unsigned(number_unsigned_t value);
  bool number_float(number_float_t value, const string_t& text);
  bool string(string_t& value);
  bool binary(binary_t& value);
  bool key(string_t& name);
  bool start_object(std::size_t elements);
  bool end_object();
  bool start_array(std::size_t elements);
  bool end_array();
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  // True once the archive's value has been read to its end.
  bool done() const;
  // What was kept; once done().
  std::vector<URLSessionTaskMetrics> take();

 private:
  // Where in the archive the next event lands.
  enum class Where : std::uint8_t {
    start,         // Before the archive's array.
    tasks,         // In the array: a task, or its end.
    task,          // In a task: a member's name, or its end.
    taskValue,     // The value of a task's member.
    transactions,  // In a task's transactions: one, or their end.
    transaction,   // In a transaction: a member's name, or its end.
    value,         // The value of a transaction's member.
    fields,        // In a header list: a field, or the list's end.
    field,         // In a field: its name or value, or its end.
    skipped,       // Inside the value of an unknown member.
    done,          // After the archive's end.
    failed,        // After an event the archive cannot have: nothing more is taken.
  };

  bool fail();
  // The member's value was taken: the next event is a name or the end.
  bool taken();
  // An integer value (an unsigned one above INT64_MAX reads as INT64_MAX).
  bool integer(std::int64_t value);
  bool enter(bool array);
  bool leave(bool array);
  URLSessionTaskMetrics& task() { return tasks_.back(); }

  const TaskMetricsKept kept_;
  Where where_ = Where::start;
  Field pending_{};             // The member whose value comes next.
  std::size_t nextMember_ = 0;  // Where the next name is looked for first.
  Where skippedIn_{};           // Where an unknown member's value was met.
  std::size_t skipDepth_ = 0;
  std::uint64_t taskSeen_ = 0;         // One bit per member met, of the current task...
  std::uint64_t transactionSeen_ = 0;  // ... and of its current transaction.
  std::size_t taskCount_ = 0;
  std::vector<URLSessionTaskMetrics> tasks_;
  URLSessionTaskTransactionMetrics transaction_;
  // The header list being read (null when it is not kept), and its field.
  URLSessionTaskTransactionMetrics::Headers* headers_ = nullptr;
  std::pair<std::string, std::string> headerField_;
  int fieldParts_ = 0;
};

// The records of an archive's text, or nothing unless it is an array of at
// most Activity::kMaximumTasks well-formed records, each with at most
// kMaximumTransactions transactions, each member of each record present
// once and of its kind (unknown members are passed over).
std::optional<std::vector<URLSessionTaskMetrics>> TaskMetricsUnarchive(
    std::string_view archive, TaskMetricsKept kept = TaskMetricsKept::whole);
