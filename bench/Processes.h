// The bench's view of the processes it measures: spawning a program with its
// standard streams piped to the caller, reaping it, and reading the memory
// the phone counts for a process (its private footprint, RssAnon +
// RssShmem) from /proc. Single-threaded helpers with no state of their own,
// apart from FootprintSampler, which belongs to the one thread that samples.
// Every failure ends the bench program with one line on standard error
// (exit 1): the child last started with SpawnOptions::dieWithUs is first
// sent SIGTERM and reaped; any other ends by its own means (its input at end
// of file).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message);

double microsecondsSince(Clock::time_point start, Clock::time_point end);

struct Child {
  pid_t pid = -1;
  int input = -1;   // Our end of the child's standard input.
  int output = -1;  // Our end of the child's standard output.
  int errors = -1;  // Our end of the child's standard error, when piped.
};

struct SpawnOptions {
  int stdinFd = -1;   // -1: a pipe to us.
  int stdoutFd = -1;  // -1: a pipe to us.
  bool pipeStderr = false;
  // The child gets SIGTERM when the calling thread ends (the main thread:
  // when this program exits, however it exits), and from fail().
  bool dieWithUs = false;
};

Child spawn(std::vector<std::string> command, SpawnOptions options);

// Reaps `pid`; returns its peak RSS in KiB and fails on an exit other than
// `expected`.
long reap(pid_t pid, const std::string& name, int expected = 0);

// Writes all of `bytes` to `fd`, or fails with the system's reason.
void writeAll(int fd, std::string_view bytes);

// The whole of a small /proc file; empty once the process is gone.
std::string readProcFile(pid_t pid, const char* name);

struct Footprint {
  long privateKiB = 0;  // RssAnon + RssShmem now.
  long peakKiB = 0;     // VmHWM.
};

// Nothing once the process is gone or has no memory left (a zombie).
std::optional<Footprint> footprintOf(pid_t pid);

// A running child of `parent` that is its extension process, or -1.
pid_t startedChildOf(pid_t parent);

// The phone's extension launcher (its child named rvk-launcher), or -1.
pid_t launcherOf(pid_t phone);

// The CPU time (user + system, microseconds) a phone and every process it
// started have used so far, split as the bench reports it. Processes that
// ended count where their reaper, in the tree, accounts them (its children's
// times): a reaped extension process or launcher in `ended`.
struct TreeCpu {
  double phoneMain = 0;        // The phone's main thread: its loop.
  double phoneOthers = 0;      // The phone's other threads, ended ones too.
  double launcher = 0;         // Its extension launchers.
  double extensionMain = 0;    // The running extension processes' main threads.
  double extensionOthers = 0;  // Their other threads, and their own children.
  double ended = 0;            // Processes of the tree that ended and were reaped.
  // The extension processes running (a count, not a time: a difference
  // keeps the later one's).
  int extensionProcesses = 0;

  double phone() const { return phoneMain + phoneOthers; }
  double extension() const { return extensionMain + extensionOthers + ended; }
  double total() const { return phone() + launcher + extension(); }
};

// What `later` used since `earlier`.
TreeCpu operator-(const TreeCpu& later, const TreeCpu& earlier);

// The tree under `phone` as it is now (its processes found through /proc);
// fails when the phone is gone.
TreeCpu cpuOfTree(pid_t phone);

// The extension processes that served the pushes so far, for a cold push in
// a running phone: the phone ends each once it is idle and keeps one that
// has served nothing started ahead for the next push.
class ServedExtensions {
 public:
  explicit ServedExtensions(pid_t phone) : phone_(phone) {}
  // Returns once every extension process running at the last call has
  // ended, and then once the phone runs the one it starts ahead (within
  // 0.2 s: a phone that keeps none starts it on the push), and 0.1 s more,
  // a quiet spell before the next push; fails after 5 s.
  // The first call, after the untimed pushes, only waits 0.3 s for the
  // phone to settle. Those running now are the next call's.
  void awaitTheirEnd();

 private:
  const pid_t phone_;
  bool primed_ = false;
  std::vector<pid_t> served_;
};

// Follows one process and the extension process it runs (the newest, should
// one end and another start), keeping the peak private footprint of each.
class FootprintSampler {
 public:
  explicit FootprintSampler(pid_t top) : top_(top) {}

  void sample();

  pid_t child() const { return child_; }
  long topNow() const { return topNow_; }
  long childNow() const { return childNow_; }
  long topPeak() const { return topPeak_; }
  long childPeak() const { return childPeak_; }
  int children() const { return children_; }

 private:
  const pid_t top_;
  pid_t child_ = -1;
  int children_ = 0;
  long topNow_ = 0, childNow_ = 0, topPeak_ = 0, childPeak_ = 0;
};

}  // namespace bench
