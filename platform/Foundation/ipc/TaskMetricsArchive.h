// The task records of a delivery as the connection between the phone and
// its extension carries them: JSON text within a byte budget on the way out,
// written straight from the records, read back strictly on the way in. Pure
// functions, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// The records of an archive, or nothing unless `archive` is an array of at
// most Activity::kMaximumTasks well-formed records, each with at most
// kMaximumTransactions transactions.
std::optional<std::vector<URLSessionTaskMetrics>> TaskMetricsUnarchive(const JSONValue& archive);
