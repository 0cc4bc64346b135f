// How a 200 answer to the seen report measures up against the reply a wake
// server documents: a JSON object whose member "waiting" is a whole number in
// the signed 64-bit range. A pure reading of what the extension's session
// recorded of the answer, for the developer who must fix the server; the
// extension's own reading decides what is shown, this only says what the
// body was. Safe on any thread; keeps nothing of what it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/URLSessionTaskMetrics.h"

namespace ReplyShape {

struct Reading {
  // The count the body carries; unset when it carries none that can be read.
  std::optional<std::int64_t> count;
  // When there is no count: why, as a clause that follows "the wake server
  // answered 200, but" ("its body is not JSON: at byte 7 it has ','...").
  std::string fault;
  // The body is not text (encoded, compressed, holding a NUL byte): a
  // detail says what it is rather than quoting it.
  bool binary = false;
};

// Reads the body the record kept of `answer`. A record keeps only the first
// URLSessionTaskTransactionMetrics::kMaximumBodyBytes of a body; a fault past
// that is said to lie there, never guessed.
Reading read(const URLSessionTaskTransactionMetrics& answer);

// When the answer's Content-Type is not JSON (application/json or a
// "+json" type), what it is, as a clause: "its Content-Type is text/plain, not
// application/json", "it carries no Content-Type". Nothing for a JSON type.
std::optional<std::string> contentTypeFault(const URLSessionTaskTransactionMetrics& answer);

// A reply body is read as JSON nested at most this deep, as the platform's
// reader does.
inline constexpr std::size_t kMaximumDepth = JSONSerialization::kMaximumDepth;
// At most this many member names are listed when "waiting" is missing.
inline constexpr std::size_t kListedMembers = 8;
// A name or value is quoted up to this many bytes.
inline constexpr std::size_t kQuotedBytes = 40;

}  // namespace ReplyShape
