#include "phone/OutputWriter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "phone/WriteWhole.h"

OutputWriter::OutputWriter(int descriptor, WriteFunction writeFunction)
    : descriptor_(descriptor),
      write_(writeFunction),
      ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

OutputWriter::~OutputWriter() {
  {
    NSLockGuard guard(lock_);
    stopping_ = true;
  }
  queued_.notify_one();
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(ready_);
  ::close(stop_);
}

void OutputWriter::write(std::uint64_t token, std::string line) {
  // Started with the first line: until then the process has one thread, and
  // the phone may fork its extension without an exec.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  line.push_back('\n');
  {
    NSLockGuard guard(lock_);
    queue_.emplace_back(token, std::move(line));
  }
  queued_.notify_one();
}

OutputWriter::Progress OutputWriter::takeWritten() {
  std::uint64_t count = 0;
  (void)!::read(ready_, &count, sizeof count);
  Progress progress;
  NSLockGuard guard(lock_);
  progress.written.swap(written_);
  if (failure_ && !failureReported_) {
    failureReported_ = true;
    progress.failure = failure_;
  }
  return progress;
}

void OutputWriter::run() {
  NSLockGuard guard(lock_);
  for (;;) {
    queued_.wait(lock_, [this]() NO_THREAD_SAFETY_ANALYSIS {
      return stopping_ || (!queue_.empty() && !failure_);
    });
    if (stopping_) return;
    std::pair<std::uint64_t, std::string> next = std::move(queue_.front());
    queue_.pop_front();
    lock_.unlock();
    const bool wrote = writeWhole(next.second);
    const int error = errno;
    lock_.lock();
    if (wrote) {
      written_.push_back(next.first);
    } else {
      failure_ = error;
    }
    signalReady();
  }
}

bool OutputWriter::writeWhole(const std::string& line) {
  return writeWholeUnlessStopped(descriptor_, line, stop_, write_);
}

void OutputWriter::signalReady() {
  const std::uint64_t one = 1;
  (void)!::write(ready_, &one, sizeof one);
}
