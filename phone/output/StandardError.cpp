#include "phone/output/StandardError.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "phone/output/WriteWhole.h"

namespace {

// "19,998": digits grouped by thousands, as a person reads a count.
std::string grouped(std::size_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string droppedNotice(std::size_t count) {
  return "RavelwickWake: " + grouped(count) +
         (count == 1 ? " line of standard error was" : " lines of standard error were") +
         " dropped while nobody read them\n";
}

StandardError& shared() {
  // Never destroyed: lines may come from any thread until the process ends.
  // Finished at exit, after main has returned, or at quick_exit.
  static StandardError* const log = [] {
    auto* made = new StandardError(STDERR_FILENO);
    std::atexit([] { shared().finish(std::chrono::seconds(1)); });
    std::at_quick_exit([] { shared().finish(std::chrono::seconds(1)); });
    return made;
  }();
  return *log;
}

std::string threadFailureNotice(const std::string& reason) {
  return "RavelwickWake: the lines of standard error below waited: the thread that writes "
         "them could not be started (" +
         reason + ")\n";
}

int eventDescriptor(int& error) {
  const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) error = errno;
  return made;
}

}  // namespace

StandardError::StandardError(int descriptor, std::size_t queuedBytes, WriteFunction write)
    : descriptor_(descriptor),
      writeFunction_(write),
      queuedBytes_(queuedBytes),
      stop_(eventDescriptor(setupError_)) {}

StandardError::~StandardError() { finish(std::chrono::seconds(1)); }

void StandardError::startThread() {
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    if (threadFailure_.empty()) threadFailure_ = error.what();
    return;
  }
  if (!threadFailure_.empty() && !threadFailureSaid_) {
    threadFailureSaid_ = true;
    const std::string notice = threadFailureNotice(threadFailure_);
    queuedSize_ += notice.size();
    queue_.push_front(Entry{notice, 0});
  }
}

void StandardError::write(std::string text) {
  {
    NSLockGuard guard(lock_);
    if (stopping_) return;
    // Started with the first line: until then the process may have a single
    // thread, and the phone fork its extension without an exec.
    startThread();
    if (queuedSize_ + text.size() > queuedBytes_) {
      ++dropped_;  // Said by the thread once it has written what is queued.
    } else {
      queuedSize_ += text.size();
      queue_.push_back(Entry{std::move(text), std::exchange(dropped_, 0)});
    }
  }
  changed_.notify_all();
}

void StandardError::finish(std::chrono::milliseconds patience) {
  std::thread thread;
  std::string left;  // What waits for a thread that never started.
  {
    NSLockGuard guard(lock_);
    if (!thread_.joinable() && !stopping_) {
      stopping_ = true;
      if (!threadFailure_.empty() && (!queue_.empty() || dropped_ > 0)) {
        left = threadFailureNotice(threadFailure_);
      }
      for (Entry& entry : queue_) {
        if (entry.droppedBefore > 0) left += droppedNotice(entry.droppedBefore);
        left += entry.text;
      }
      if (dropped_ > 0) left += droppedNotice(std::exchange(dropped_, 0));
      queue_.clear();
      queuedSize_ = 0;
    }
    const auto idle = [this]() NO_THREAD_SAFETY_ANALYSIS {
      return stopping_ || (queue_.empty() && dropped_ == 0 && !writing_);
    };
    while (thread_.joinable() && !idle()) {
      const std::uint64_t before = written_;
      changed_.wait_for(lock_, patience,
                        [&]() NO_THREAD_SAFETY_ANALYSIS { return idle() || written_ != before; });
      if (written_ == before && !idle()) break;  // The reader took nothing.
    }
    stopping_ = true;
    thread = std::move(thread_);
  }
  changed_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (thread.joinable()) thread.join();
  if (!left.empty()) writeHere(left, patience);
}

void StandardError::writeHere(const std::string& text, std::chrono::milliseconds patience) {
  std::size_t done = 0;
  while (done < text.size()) {
    pollfd writable{descriptor_, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(patience.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // The reader took nothing for the whole patience.
    // A pipe that polls writable takes PIPE_BUF bytes without blocking.
    const std::size_t length = std::min<std::size_t>(PIPE_BUF, text.size() - done);
    const ssize_t wrote = ::write(descriptor_, text.data() + done, length);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;
    }
  }
}

int stderrSetUp() { return shared().setupError(); }

void stderrPrintf(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  if (!text.empty()) shared().write(std::move(text));
}

void StandardError::run() {
  NSLockGuard guard(lock_);
  for (;;) {
    changed_.wait(lock_, [this]() NO_THREAD_SAFETY_ANALYSIS {
      return stopping_ || !queue_.empty() || dropped_ > 0;
    });
    if (stopping_) return;
    // The count of what was dropped goes where the lines would have been:
    // before the first line queued after them, or alone once all is written.
    std::string text;
    std::size_t said = std::exchange(lost_, 0);
    if (queue_.empty()) {
      said += std::exchange(dropped_, 0);
      text = droppedNotice(said);
    } else {
      Entry next = std::move(queue_.front());
      queue_.pop_front();
      queuedSize_ -= next.text.size();
      said += next.droppedBefore;
      text = said > 0 ? droppedNotice(said) + next.text : std::move(next.text);
    }
    writing_ = true;
    lock_.unlock();
    const bool wrote = writeWholeUnlessStopped(descriptor_, text, stop_.get(), writeFunction_);
    const bool stopped = !wrote && errno == ECANCELED;
    lock_.lock();
    writing_ = false;
    ++written_;
    changed_.notify_all();
    if (stopped) {
      // The log is finishing and nobody took the rest in time: nothing
      // more is kept.
      stopping_ = true;
      queue_.clear();
      queuedSize_ = 0;
      return;
    }
    if (!wrote) {
      // A full disk, a reader gone: these lines are lost and counted, said
      // before the next line that is written (never alone, so that a
      // descriptor that fails every write is not tried without pause).
      lost_ = said + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) -
              (said > 0 ? 1 : 0);
    }
  }
}
