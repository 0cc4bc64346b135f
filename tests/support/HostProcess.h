// A program run as a child process with pipes on its standard input, output
// and error, for tests that drive the host binary end to end. Two reader
// threads drain standard output (into lines) and standard error (into text)
// from the start, so the child never blocks on a full pipe. Every wait takes a
// timeout and reports what it saw instead of hanging. Destroying a
// HostProcess whose child still runs kills that child (by its own pid), reaps
// it and joins the readers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class HostProcess {
 public:
  using Timeout = std::chrono::milliseconds;

  // Starts `program` with `arguments` (not counting argv[0]) and the
  // environment entries given ("NAME=value"), plus the test's own sanitizer
  // settings (ASAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS, UBSAN_OPTIONS) where
  // set, so a sanitized child runs as the test was told to; nothing else of
  // the test's environment is passed on. Throws std::runtime_error when the
  // pipes cannot be made or the program cannot be started.
  // Where the child's standard output goes: a pipe the reader drains (made
  // non-blocking on the child's side for `nonBlockingPipe`), /dev/full, or
  // nowhere (closed before the child starts).
  enum class Output { pipe, nonBlockingPipe, full, closed };

  HostProcess(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {"LANG=C"},
              Output output = Output::pipe);
  ~HostProcess();

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Writes `text` and a newline to the child's standard input. False when the
  // input is closed, the child stopped reading, or `timeout` passed first.
  bool writeLine(const std::string& text, Timeout timeout = Timeout(5000));
  // Writes `bytes` as they are.
  bool write(const std::string& bytes, Timeout timeout = Timeout(5000));

  // True once the child has read every byte written to its standard input
  // so far; false after `timeout`, or when the input is closed.
  bool waitForInputRead(Timeout timeout = Timeout(10000));

  // Closes the child's standard input; it sees end of input. Idempotent.
  void closeInput();

  // The next line of standard output, without its newline. Nothing when
  // output ended, or no complete line came within `timeout`.
  std::optional<std::string> readLine(Timeout timeout = Timeout(10000));

  // Every further line until standard output ends; stops early (with what it
  // has) when `timeout` passes first.
  std::vector<std::string> readRemainingLines(Timeout timeout = Timeout(20000));

  // The child's exit status, or nothing when it did not exit within
  // `timeout`. A child ended by a signal reports 128 + the signal number.
  std::optional<int> waitForExit(Timeout timeout = Timeout(20000));

  // Standard error so far; after waitForExit and readRemainingLines, all of it
  // once the child's last writer has closed it (waited for up to `timeout`).
  std::string errorText(Timeout timeout = Timeout(2000));

  // Closes input, collects the remaining output lines, waits for exit: the
  // usual end of a run.
  struct Result {
    std::vector<std::string> lines;
    std::optional<int> exitStatus;
    std::string errorText;
  };
  Result finish(Timeout timeout = Timeout(20000));

  // While paused, standard output is not read: the child's writes fill the
  // pipe and then wait, like a reader who has stopped looking.
  void pauseOutput(bool paused);
  // The same for standard error.
  void pauseError(bool paused);

  // Sends `signal` to the child.
  void signal(int signal);

  // The first process the child has started (its extension process, when
  // the child is the phone), once there is one; nothing after 5 s. The
  // phone's extension launcher is not counted, unless `launcher` asks for
  // it alone.
  std::optional<pid_t> waitForChild(bool launcher = false);

  // The child's running children that lead a process group of their own
  // (its extension processes, when the child is the phone): neither the
  // phone's extension launcher, nor one that has ended and waits to be
  // reaped, nor what an extension left behind for the phone to reap (its
  // group's watcher). Read from /proc at the call.
  std::vector<pid_t> extensionProcesses() const;

  // The child's process id, for reading its /proc entries while it runs.
  pid_t pid() const { return pid_; }

 private:
  void readOutput();
  void readError();

  pid_t pid_ = -1;
  int inputFd_ = -1;
  int outputFd_ = -1;
  int errorFd_ = -1;
  std::optional<int> exitStatus_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;  // Complete lines not yet read.
  std::string partialLine_;        // Bytes after the last newline.
  bool outputEnded_ = false;
  bool outputPaused_ = false;
  std::string errorText_;
  bool errorEnded_ = false;
  bool errorPaused_ = false;

  std::thread outputReader_;
  std::thread errorReader_;
};
