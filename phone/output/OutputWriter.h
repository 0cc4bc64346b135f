// Writes the shown pushes' lines to standard output so that a reader who
// pauses holds up only the writing, never the phone's loop or an
// extension's exchanges. A line goes out from the caller's thread before
// write() returns whenever that cannot wait: to a regular file or a block
// device, or a device that never holds a write (/dev/null), directly; to a
// pipe or a terminal with room, through a non-blocking description of its
// own; to a socket with room, by a send that does not wait. Whatever does
// not fit, and every line on anything else, is written by a thread of its
// own (started with the first line it is given; while the system grants no
// thread, said once, the caller writes the line itself and waits for the
// reader, and the next line tries again). Lines are written whole and in
// the order given. The phone's loop learns which lines are out from
// `takeWritten`: those written from its own thread at once (writtenHere(),
// no wake-up), the others through `ready()`; a failed write is reported once
// and ends all writing. The
// destructor stops the thread at once, even in the middle of a line; lines
// not yet written by then are dropped.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "phone/output/WriteWhole.h"
#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/OwnedDescriptor.h"

class OutputWriter {
 public:
  using WriteFunction = ::WriteFunction;

  explicit OutputWriter(int descriptor, WriteFunction writeFunction = ::write);
  ~OutputWriter();

  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Writes or queues `line` (a newline is added); `token` comes back from
  // `takeWritten` once the whole line has been written. Never waits for the
  // reader. Called from one thread.
  void write(std::uint64_t token, std::string line) EXCLUDES(lock_);

  // Readable (POLLIN) when tokens the writer's thread wrote, or a failure,
  // wait to be taken.
  int ready() const { return ready_.get(); }
  // True when lines written from the caller's thread (before write()
  // returned) wait to be taken. ready() does not say so: the caller takes
  // them before it waits, and is not woken again for them.
  bool writtenHere() const { return writtenHere_; }
  // 0 when the writer has the descriptors it needs; otherwise the errno of
  // the one it could not make. Such a writer could never tell a line as
  // written: it must not be used.
  int setupError() const { return setupError_; }

  struct Progress {
    std::vector<std::uint64_t> written;
    // errno of the write that failed, reported once.
    std::optional<int> failure;
  };
  Progress takeWritten() EXCLUDES(lock_);

 private:
  void run() EXCLUDES(lock_);
  // False, with errno set, when the line could not be written whole.
  bool writeWhole(const std::string& line);
  // Makes ready() readable, unless it already is.
  void signalReady() REQUIRES(lock_);

  // Writes what of `line` the output takes now, without waiting. The bytes
  // written, or nothing after a failure, which is then recorded.
  std::optional<std::size_t> writeNow(const std::string& line) EXCLUDES(lock_);

  // Writes `line` from the caller's thread, waiting for the reader: what the
  // writer does when its thread cannot be started.
  void writeHere(std::uint64_t token, const std::string& line) EXCLUDES(lock_);

  int setupError_ = 0;
  const int descriptor_;
  const WriteFunction write_;
  // How a line goes out from the caller's thread without waiting.
  enum class Direct {
    none,       // It does not: the thread writes every line.
    reopened,   // Through `reopened_`, a pipe's or terminal's own non-blocking description.
    socket,     // By send() on `descriptor_`, told not to wait.
    immediate,  // By write() on `descriptor_`, which never waits for a reader.
  };
  static Direct directFor(int descriptor, OwnedDescriptor& reopened);
  // One write of the direct kind: what write() returns.
  ssize_t writeDirect(const char* bytes, std::size_t size) const;

  OwnedDescriptor reopened_;
  const Direct direct_;
  const OwnedDescriptor ready_;  // An eventfd.
  const OwnedDescriptor stop_;   // An eventfd the destructor signals.
  NSLock lock_;
  std::condition_variable_any queued_;
  std::deque<std::pair<std::uint64_t, std::string>> queue_ GUARDED_BY(lock_);
  std::vector<std::uint64_t> written_ GUARDED_BY(lock_);
  std::optional<int> failure_ GUARDED_BY(lock_);
  bool failureReported_ GUARDED_BY(lock_) = false;
  bool stopping_ GUARDED_BY(lock_) = false;
  // True while the thread writes a line it took from the queue.
  bool writing_ GUARDED_BY(lock_) = false;
  // ready() is readable: signalled and not yet taken.
  bool signalled_ GUARDED_BY(lock_) = false;
  bool threadFailureSaid_ = false;  // The caller's alone.
  bool writtenHere_ = false;        // The caller's alone.
  std::thread thread_;
};
