#include "tests/support/HostProcess.h"

#include "phone/supervision/ExtensionLauncher.h"
#include "tests/support/ProcessStatus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads `fd` until end of file, handing every chunk to `consume`.
template <typename Consume>
void drain(int fd, Consume consume) {
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    consume(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, Output outputMode) {
  // Writing to a child that has stopped reading must fail with EPIPE rather
  // than kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  // Close-on-exec everywhere: a child started by another test thread must not
  // inherit our end of a pipe and keep it open.
  int input[2], output[2], error[2];
  if (::pipe2(input, O_CLOEXEC) != 0) throw systemError("pipe");
  if (::pipe2(output, O_CLOEXEC) != 0) throw systemError("pipe");
  if (::pipe2(error, O_CLOEXEC) != 0) throw systemError("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  switch (outputMode) {
    case Output::nonBlockingPipe:
      ::fcntl(output[1], F_SETFL, ::fcntl(output[1], F_GETFL) | O_NONBLOCK);
      [[fallthrough]];
    case Output::pipe:
      posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
      break;
    case Output::full:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case Output::closed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);

  // The child starts with default SIGPIPE handling, whatever ours is.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries = environment;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (const std::string& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  ::close(output[1]);
  ::close(error[1]);
  inputFd_ = input[1];
  outputFd_ = output[0];
  errorFd_ = error[0];
  if (spawned != 0) {
    closeIfOpen(inputFd_);
    closeIfOpen(outputFd_);
    closeIfOpen(errorFd_);
    errno = spawned;
    throw systemError("cannot start " + program);
  }
  ::fcntl(inputFd_, F_SETFL, ::fcntl(inputFd_, F_GETFL) | O_NONBLOCK);

  outputReader_ = std::thread([this] { readOutput(); });
  errorReader_ = std::thread([this] { readError(); });
}

HostProcess::~HostProcess() {
  closeInput();
  if (!exitStatus_ && pid_ > 0) {
    if (!waitForExit(Timeout(0))) {
      ::kill(pid_, SIGKILL);
      waitForExit(Timeout(10000));
    }
  }
  // The readers end once the child is gone: only it holds the writing ends.
  pauseOutput(false);
  pauseError(false);
  if (outputReader_.joinable()) outputReader_.join();
  if (errorReader_.joinable()) errorReader_.join();
  closeIfOpen(outputFd_);
  closeIfOpen(errorFd_);
}

bool HostProcess::writeLine(const std::string& text, Timeout timeout) {
  return write(text + "\n", timeout);
}

bool HostProcess::write(const std::string& bytes, Timeout timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (inputFd_ < 0) return false;
    const ssize_t done = ::write(inputFd_, bytes.data() + written, bytes.size() - written);
    if (done > 0) {
      written += static_cast<std::size_t>(done);
      continue;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{inputFd_, POLLOUT, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
  return true;
}

bool HostProcess::waitForInputRead(Timeout timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Either end of a pipe tells how many bytes it holds.
    int unread = 0;
    if (inputFd_ < 0 || ::ioctl(inputFd_, FIONREAD, &unread) != 0) return false;
    if (unread == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void HostProcess::closeInput() { closeIfOpen(inputFd_); }

namespace {

// Whether `pid` leads its own process group ("PID (NAME) STATE PPID PGRP").
bool leadsItsGroup(pid_t pid) {
  const std::string text = ProcessStatus::readEntry(pid, "stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  std::istringstream fields(text.substr(close + 2));
  char state = 0;
  pid_t parent = 0, group = 0;
  fields >> state >> parent >> group;
  return group == pid;
}

}  // namespace

std::optional<pid_t> HostProcess::waitForChild(bool launcher) {
  const std::string children =
      "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::ifstream file(children);
    for (pid_t child = 0; file >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      if ((name == ExtensionLauncher::kProcessName) != launcher) continue;
      // An extension the launcher has just started is the phone's child
      // under the launcher's name until it names itself, before it leads a
      // group of its own; the launcher leads its own.
      if (launcher && !leadsItsGroup(child)) continue;
      return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::vector<pid_t> HostProcess::extensionProcesses() const {
  std::vector<pid_t> running;
  std::error_code error;
  const std::string proc = "/proc/" + std::to_string(pid_);
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      const std::string text = ProcessStatus::readEntry(child, "stat");
      // "PID (NAME) STATE ...": the name may hold spaces and parentheses.
      const std::size_t open = text.find('(');
      const std::size_t close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) {
        continue;
      }
      const bool launcher =
          text.compare(open + 1, close - open - 1, ExtensionLauncher::kProcessName) == 0;
      // After the name: " STATE PPID PGRP ...". An extension leads its own
      // process group; what one leaves behind for the phone to reap (its
      // group's watcher, its children) does not.
      std::istringstream fields(text.substr(close + 2));
      char state = 0;
      pid_t parent = 0, group = 0;
      fields >> state >> parent >> group;
      if (!launcher && state != 'Z' && group == child) running.push_back(child);
    }
  }
  return running;
}

void HostProcess::pauseOutput(bool paused) {
  std::lock_guard guard(mutex_);
  outputPaused_ = paused;
  changed_.notify_all();
}

void HostProcess::signal(int signal) {
  if (!exitStatus_ && pid_ > 0) ::kill(pid_, signal);
}

std::optional<std::string> HostProcess::readLine(Timeout timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return !lines_.empty() || outputEnded_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::vector<std::string> HostProcess::readRemainingLines(Timeout timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return outputEnded_; });
  for (std::string& line : lines_) lines.push_back(std::move(line));
  lines_.clear();
  return lines;
}

std::optional<int> HostProcess::waitForExit(Timeout timeout) {
  if (exitStatus_) return exitStatus_;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string HostProcess::errorText(Timeout timeout) {
  std::unique_lock lock(mutex_);
  if (exitStatus_) changed_.wait_for(lock, timeout, [this] { return errorEnded_; });
  return errorText_;
}

HostProcess::Result HostProcess::finish(Timeout timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  closeInput();
  Result result;
  result.lines = readRemainingLines(timeout);
  result.exitStatus = waitForExit(
      std::max(Timeout(0), std::chrono::duration_cast<Timeout>(deadline - Clock::now())));
  result.errorText = errorText();
  return result;
}

void HostProcess::readOutput() {
  drain(outputFd_, [this](const char* bytes, std::size_t size) {
    std::unique_lock guard(mutex_);
    // The chunk in hand is kept; the next read waits for the resume.
    changed_.wait(guard, [this] { return !outputPaused_; });
    partialLine_.append(bytes, size);
    std::size_t start = 0;
    for (std::size_t newline; (newline = partialLine_.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      lines_.push_back(partialLine_.substr(start, newline - start));
    }
    partialLine_.erase(0, start);
    changed_.notify_all();
  });
  std::lock_guard guard(mutex_);
  // An unterminated last line is still a line.
  if (!partialLine_.empty()) lines_.push_back(std::exchange(partialLine_, std::string()));
  outputEnded_ = true;
  changed_.notify_all();
}

void HostProcess::pauseError(bool paused) {
  std::lock_guard guard(mutex_);
  errorPaused_ = paused;
  changed_.notify_all();
}

void HostProcess::readError() {
  drain(errorFd_, [this](const char* bytes, std::size_t size) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !errorPaused_; });
    errorText_.append(bytes, size);
    changed_.notify_all();
  });
  std::lock_guard guard(mutex_);
  errorEnded_ = true;
  changed_.notify_all();
}
