// The phone's standard error: lines are written by a thread of its own,
// started with the first line (until then the phone may fork its extension
// without an exec), so that nobody reading holds up only that thread, never
// the phone's loop. What waits is bounded: a line that finds the queue full
// is dropped and counted, and once the descriptor takes lines again the
// count is written where they would have been. Lines are written whole and
// in the order given; callable from any thread. The descriptor is never made
// non-blocking: its file description is shared with whoever started the
// phone. At exit the lines still queued are written for as long as the
// reader keeps taking them. A write that fails costs only its own lines,
// counted as dropped: the writer goes on with the next.
// reader keeps taking them. While the system grants no thread, lines wait in
// the queue (within its bound); each later line tries again, and at the end
// the finishing thread writes them itself, with the same patience; that the
// thread could not be started is said once, before the lines that waited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "phone/output/WriteWhole.h"
#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/OwnedDescriptor.h"

class StandardError {
 public:
  // What may wait for the reader, in bytes of text.
  static constexpr std::size_t kQueuedBytes = 64 * 1024;

  // `write` puts bytes on the descriptor (a test's stand-in may fail).
  explicit StandardError(int descriptor, std::size_t queuedBytes = kQueuedBytes,
                         WriteFunction write = ::write);
  // Finishes (see below) and stops the thread.
  ~StandardError();

  StandardError(const StandardError&) = delete;
  StandardError& operator=(const StandardError&) = delete;

  // Queues `text` (one or more whole lines, each ending in a newline), or
  // drops and counts it when the queue has no room for it. Never waits for
  // the descriptor.
  void write(std::string text) EXCLUDES(lock_);

  // Waits while queued lines are being written, and gives up once the
  // descriptor has taken nothing for `patience`; then writes nothing more.
  void finish(std::chrono::milliseconds patience) EXCLUDES(lock_);

  // 0 when it has the descriptor it needs to end a wait for the reader;
  // otherwise the errno of making it, and its end could wait for ever.
  int setupError() const { return setupError_; }

 private:
  struct Entry {
    std::string text;
    // Lines dropped just before this one was queued.
    std::size_t droppedBefore = 0;
  };

  void run() EXCLUDES(lock_);
  // Starts the thread unless it runs; when it cannot be, the lines wait.
  void startThread() REQUIRES(lock_);
  // Writes `text` from the caller's thread, giving up once the descriptor
  // has taken nothing for `patience`.
  void writeHere(const std::string& text, std::chrono::milliseconds patience);

  int setupError_ = 0;
  const int descriptor_;
  const WriteFunction writeFunction_;
  const std::size_t queuedBytes_;
  const OwnedDescriptor stop_;  // An eventfd finish signals to end a wait for the descriptor.
  NSLock lock_;
  std::condition_variable_any changed_;
  std::deque<Entry> queue_ GUARDED_BY(lock_);
  std::size_t queuedSize_ GUARDED_BY(lock_) = 0;
  // Dropped since the last queued line.
  std::size_t dropped_ GUARDED_BY(lock_) = 0;
  // Lines a failed write lost, said with the next line written.
  std::size_t lost_ GUARDED_BY(lock_) = 0;
  // True while the thread writes what it took from the queue.
  bool writing_ GUARDED_BY(lock_) = false;
  // Counts every piece of text written, so that finish can tell progress.
  std::uint64_t written_ GUARDED_BY(lock_) = 0;
  bool stopping_ GUARDED_BY(lock_) = false;
  // The reason the thread could not be started, until it is said.
  std::string threadFailure_ GUARDED_BY(lock_);
  bool threadFailureSaid_ GUARDED_BY(lock_) = false;
  std::thread thread_;
};

// printf-style text (its newline included, as for fprintf(stderr, ...)) to
// the phone's standard error, through the one StandardError that lives until
// the process exits and is finished then with a second's patience.
void stderrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes that StandardError now, while the phone starts: 0, or the errno of
// what it could not make (see setupError).
int stderrSetUp();
