#include "phone/output/OutputWriter.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "phone/output/StandardError.h"
#include "phone/output/WriteWhole.h"

namespace {

// A description of its own of the pipe or terminal at `descriptor`, whose
// status is `status`, non-blocking: a write through it never waits, whoever
// else writes the same file, and the descriptor's own description (shared
// with the parent, perhaps with a shell) keeps its flags. Nothing when it
// cannot be opened (no reader left, no /proc) or is not the same file.
OwnedDescriptor reopenNonBlocking(int descriptor, const struct stat& status) {
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  // A terminal opened here never becomes the phone's controlling terminal.
  OwnedDescriptor opened(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat same {};
  if (opened.valid() && (::fstat(opened.get(), &same) != 0 || same.st_dev != status.st_dev ||
                         same.st_ino != status.st_ino)) {
    return OwnedDescriptor();
  }
  return opened;
}

// The character devices of the memory driver (/dev/null, /dev/zero,
// /dev/full, ...) take or refuse a write at once.
constexpr unsigned kMemoryDeviceMajor = 1;

// A non-blocking eventfd; -1 with `error` set (if it is not already) when
// none can be made.
int eventDescriptor(int& error) {
  const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0 && error == 0) error = errno;
  return made;
}

}  // namespace

OutputWriter::OutputWriter(int descriptor, WriteFunction writeFunction)
    : descriptor_(descriptor),
      write_(writeFunction),
      direct_(directFor(descriptor, reopened_)),
      ready_(eventDescriptor(setupError_)),
      stop_(eventDescriptor(setupError_)) {}

OutputWriter::Direct OutputWriter::directFor(int descriptor, OwnedDescriptor& reopened) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return Direct::none;
  // A file's write waits for the disk at most, never for a reader.
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) return Direct::immediate;
  if (S_ISCHR(status.st_mode) && major(status.st_rdev) == kMemoryDeviceMajor)
    return Direct::immediate;
  if (S_ISSOCK(status.st_mode)) return Direct::socket;
  if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(descriptor))) {
    reopened = reopenNonBlocking(descriptor, status);
    return reopened.valid() ? Direct::reopened : Direct::none;
  }
  return Direct::none;
}

ssize_t OutputWriter::writeDirect(const char* bytes, std::size_t size) const {
  switch (direct_) {
    case Direct::reopened:
      return write_(reopened_.get(), bytes, size);
    case Direct::socket:
      return ::send(descriptor_, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Direct::immediate:
      return write_(descriptor_, bytes, size);
    case Direct::none:
      break;
  }
  errno = EAGAIN;
  return -1;
}

OutputWriter::~OutputWriter() {
  {
    NSLockGuard guard(lock_);
    stopping_ = true;
  }
  queued_.notify_one();
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void OutputWriter::write(std::uint64_t token, std::string line) {
  line.push_back('\n');
  bool direct = false;
  if (direct_ != Direct::none) {
    // Only the caller queues: with nothing queued and the thread idle, no
    // line can go out before this one while it is written here.
    NSLockGuard guard(lock_);
    direct = queue_.empty() && !writing_ && !failure_ && !stopping_;
  }
  if (direct) {
    const std::optional<std::size_t> wrote = writeNow(line);
    if (!wrote) return;
    if (*wrote == line.size()) {
      NSLockGuard guard(lock_);
      written_.push_back(token);
      writtenHere_ = true;
      return;
    }
    // The reader has no room: the thread writes the rest once it reads.
    line.erase(0, *wrote);
  }
  // Started with the first line it is given: until then the process has one
  // thread, and the phone may fork its extension without an exec.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      // Nothing is queued while there is no thread: this line is next.
      if (!threadFailureSaid_) {
        threadFailureSaid_ = true;
        stderrPrintf(
            "RavelwickWake: cannot start the thread that writes standard output (%s); lines "
            "are written as they are shown, waiting for the reader\n",
            error.what());
      }
      writeHere(token, line);
      return;
    }
  }
  {
    NSLockGuard guard(lock_);
    queue_.emplace_back(token, std::move(line));
  }
  queued_.notify_one();
}

std::optional<std::size_t> OutputWriter::writeNow(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = writeDirect(line.data() + done, line.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Any other end is what the thread would have met: it ends all writing.
    const int error = wrote == 0 ? EIO : errno;
    NSLockGuard guard(lock_);
    failure_ = error;
    signalReady();
    return std::nullopt;
  }
  return done;
}

void OutputWriter::writeHere(std::uint64_t token, const std::string& line) {
  {
    NSLockGuard guard(lock_);
    if (failure_ || stopping_) return;
  }
  const bool wrote = writeWhole(line);
  const int error = errno;
  NSLockGuard guard(lock_);
  if (wrote) {
    written_.push_back(token);
    writtenHere_ = true;
  } else {
    failure_ = error;
    signalReady();
  }
}

OutputWriter::Progress OutputWriter::takeWritten() {
  Progress progress;
  writtenHere_ = false;
  NSLockGuard guard(lock_);
  if (signalled_) {
    std::uint64_t count = 0;
    (void)!::read(ready_.get(), &count, sizeof count);
    signalled_ = false;
  }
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
    writing_ = true;
    lock_.unlock();
    const bool wrote = writeWhole(next.second);
    const int error = errno;
    lock_.lock();
    writing_ = false;
    if (wrote) {
      written_.push_back(next.first);
    } else {
      failure_ = error;
    }
    signalReady();
  }
}

bool OutputWriter::writeWhole(const std::string& line) {
  return writeWholeUnlessStopped(descriptor_, line, stop_.get(), write_);
}

void OutputWriter::signalReady() {
  if (signalled_) return;
  signalled_ = true;
  const std::uint64_t one = 1;
  (void)!::write(ready_.get(), &one, sizeof one);
}
