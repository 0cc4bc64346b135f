// Writes the shown pushes' lines to standard output so that a reader who
// pauses holds up only the writing, never the phone's loop or an
// extension's exchanges. On a pipe with room, a line goes out from the
// caller's thread before write() returns, through a non-blocking description
// of the pipe's own, so that the call never waits; whatever does not fit, and
// every line on anything but a pipe, is written by a thread of its own
// (started with the first line it is given; while the system grants no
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

  // Writes what of `line` the pipe takes now through `direct_`. The bytes
  // written, or nothing after a failure, which is then recorded.
  std::optional<std::size_t> writeNow(const std::string& line) EXCLUDES(lock_);

  // Writes `line` from the caller's thread, waiting for the reader: what the
  // writer does when its thread cannot be started.
  void writeHere(std::uint64_t token, const std::string& line) EXCLUDES(lock_);

  int setupError_ = 0;
  const int descriptor_;
  const WriteFunction write_;
  // A non-blocking description of the pipe at `descriptor_`, or -1.
  const OwnedDescriptor direct_;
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
