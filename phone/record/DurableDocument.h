// A document written to a file one entry at a time and complete after every
// entry: a fixed head, the entries so far, and a fixed tail, so that a
// reader who opens it while the phone runs, or after the phone was killed
// (SIGKILL included), finds a whole document holding every entry appended
// before. Each entry goes out with write(2) (no buffer in the process); the
// tail written after an entry is overwritten by the next one. The head may be
// rewritten in place with text of its own size (totals that change). Used
// from one thread; the file stays open until the object goes. The file is
// created, or truncated, with mode 0600: what is recorded may be private.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Foundation/OwnedDescriptor.h"

class DurableDocument {
 public:
  // Creates (or truncates) `path` and writes `head` and `tail`, proving that
  // the file takes writes; nothing, with `error` set in the system's words,
  // when it cannot be opened, cannot be made private (mode 0600), or does
  // not take the first write (a full disk, /dev/full, a pipe).
  static std::unique_ptr<DurableDocument> create(const std::string& path, std::string head,
                                                 std::string tail, std::string& error);

  DurableDocument(const DurableDocument&) = delete;
  DurableDocument& operator=(const DurableDocument&) = delete;

  // Writes `entry` after the entries so far, the tail after it. False once a
  // write has failed: the document then stays as the last entry that was
  // written whole left it (a part of the failed one is taken back), and
  // nothing more is written.
  bool append(std::string_view entry);

  // Writes `head` over the head; it must be as long as the first one (false
  // otherwise, and nothing is written).
  bool replaceHead(std::string_view head);

  bool failed() const { return !error_.empty(); }
  // Why the last write failed, in the system's words; empty while none has.
  const std::string& error() const { return error_; }

 private:
  DurableDocument(OwnedDescriptor file, std::size_t headSize, std::string tail);
  // Writes all of `text` at `offset`; on failure keeps the reason and
  // returns false.
  bool writeAt(std::string_view text, off_t offset);

  OwnedDescriptor file_;
  const std::size_t headSize_;
  const std::string tail_;
  // Where the next entry starts: the end of the last one, before the tail.
  off_t end_;
  std::string error_;
  std::string scratch_;  // The entry and the tail, written in one call.
};
