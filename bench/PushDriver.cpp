// Drives the host (or a peer tool) from outside and measures it. Every mode
// spawns its programs itself, so that wall time runs from just before the
// spawn to just after the child is reaped, CPU time is the whole process
// tree's (the driver's RUSAGE_CHILDREN, which takes in the extension process
// once the host has reaped it), and peak memory comes from the kernel's own
// accounting (wait4's ru_maxrss, /proc/PID/status's VmHWM) or from sampling
// /proc/PID/status. A process's private footprint is counted as the phone
// counts it: RssAnon + RssShmem. The kernel keeps no peak of those, so they
// are sampled.
//
//   bench-driver cold RUNS INPUT -- CMD... [--- CMD...]...
//       Runs the commands one after another, RUNS rounds (after one
//       unrecorded round), each with standard input from INPUT and output to
//       /dev/null; every round runs each command twice, once timed and once
//       with its private footprint sampled every 0.5 ms. Prints per command:
//       median wall microseconds, median CPU microseconds (user + system, of
//       the process and everything it started), median peak RSS in KiB (the
//       largest of the tree's processes), median peak private footprint in
//       KiB of the process itself, and of the largest child it started (0
//       when it starts none).
//   bench-driver latency N ORIGIN -- HOST...
//       Feeds N wake pushes one at a time, the next only after the previous
//       one's output line has arrived; one unrecorded push first opens the
//       connection. Prints mean, p50 and p99 microseconds per push.
//   bench-driver idle N ORIGIN -- HOST...
//       The cold push in a running phone: as `latency`, but before each push
//       waits until the phone runs no extension process (HOST should pass
//       --extension-idle 0), so every push is timed from its arrival through
//       a new extension's start, a fresh TLS connection and the exchange to
//       its shown line. Prints mean, p50 and p99 microseconds per push.
//   bench-driver echo N -- CMD...
//       The floor under `latency`: the same one-line-at-a-time exchange with
//       a program that only copies its input (cat), so no push is handled.
//       Prints mean, p50 and p99 microseconds per line.
//   bench-driver relay
//       Not a measurement but the program `echo` measures for the host's
//       design floor: copies standard input to standard output through a
//       second thread, woken through a pipe, as the host hands each push from
//       its reading thread to the HTTP session's callback thread.
//   bench-driver throughput N ORIGIN -- HOST...
//       Writes N wake pushes as fast as the host takes them and reads the
//       output beside; prints pushes per second from the first write to the
//       last output line.
//   bench-driver burst N FIRST SERIES ORIGIN -- HOST...
//       Writes N wake pushes as fast as the host takes them (its own window
//       decides how many the extension holds) and reads the output beside.
//       Samples every 1 ms the private footprint of the host and of its
//       extension process, and the pushes in flight (lines written to the
//       host minus lines read back); appends one sample every 50 ms to the
//       file SERIES ("seconds extension-KiB host-KiB in-flight"; "-" for no
//       file). Prints: the extension's peak private footprint, the host's, the
//       most pushes in flight (KiB, KiB, count); the host's plus the
//       extension's VmHWM once FIRST and once N pushes have been shown (KiB,
//       KiB), and their private footprints then (KiB, KiB); how many extension
//       processes were seen; and the seconds the burst took.
//
// Every mode that reads the host's output checks that each push was shown
// exactly once with the rewritten banner, and fails (exit 1) otherwise, so a
// fast wrong answer never counts.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench-driver: %s\n", message.c_str());
  std::exit(1);
}

double microsecondsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

std::vector<char*> argvOf(std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

struct Child {
  pid_t pid = -1;
  int input = -1;   // Our end of the child's standard input.
  int output = -1;  // Our end of the child's standard output.
};

// Spawns `command` with stdin/stdout as given (-1: a pipe to us).
Child spawn(std::vector<std::string> command, int stdinFd, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Child child;
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  if (stdinFd < 0) {
    if (pipe2(inPipe, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    child.input = inPipe[1];
  } else {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  }
  if (stdoutFd < 0) {
    if (pipe2(outPipe, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    child.output = outPipe[0];
  } else {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  }
  std::vector<char*> argv = argvOf(command);
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    fail("cannot start " + command[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (inPipe[0] >= 0) close(inPipe[0]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  return child;
}

// Reaps `pid`; returns its peak RSS in KiB and fails on a bad exit.
long reap(pid_t pid, const std::string& name) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) fail("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(name + " exited badly (status " + std::to_string(status) + ")");
  }
  return usage.ru_maxrss;
}

std::string pushLine(const std::string& origin, std::size_t index) {
  return R"({"aps":{"alert":{"title":"Ravelwick","body":"Texts are waiting"},"mutable-content":1},)"
         R"("rvk":"wake","o":")" +
         origin + R"(","d":"bench-device","r":"r)" + std::to_string(index) + "\"}\n";
}

// Reads whole lines from the host's output and checks each one.
class LineCounter {
 public:
  explicit LineCounter(int fd, bool checked = true) : fd_(fd), checked_(checked) {}

  // Blocks until at least one more line has arrived; returns how many lines
  // have arrived in all, or fails at end of output.
  std::size_t awaitMore() {
    const std::size_t before = lines_;
    while (lines_ == before) {
      char buffer[64 * 1024];
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fail("the host's output ended after " + std::to_string(lines_) + " lines");
      for (ssize_t index = 0; index < got; ++index) {
        if (buffer[index] != '\n') {
          if (current_.size() < 4096) current_.push_back(buffer[index]);
          continue;
        }
        check(current_);
        current_.clear();
        ++lines_;
      }
    }
    return lines_;
  }

  std::size_t lines() const { return lines_; }

 private:
  void check(const std::string& line) {
    if (!checked_) return;
    // The rewritten banner in any language opens with the count.
    if (line.find(R"("via":"extension")") == std::string::npos ||
        line.find(R"("body":"3 )") == std::string::npos) {
      fail("a push was not rewritten by the extension: " + line);
    }
    // Each shown line opens with the number of its input line.
    constexpr std::string_view kOpening = R"({"line":)";
    if (line.compare(0, kOpening.size(), kOpening) != 0) fail("a line without its number: " + line);
    const std::size_t number = std::strtoul(line.c_str() + kOpening.size(), nullptr, 10);
    if (number >= seen_.size()) seen_.resize(std::max(number + 1, 2 * seen_.size()));
    if (seen_[number]) fail("line " + std::to_string(number) + " was shown twice");
    seen_[number] = true;
  }

  int fd_;
  bool checked_;
  std::size_t lines_ = 0;
  std::string current_;
  std::vector<bool> seen_;
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail("cannot write to the host");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The whole of a small /proc file; empty once the process is gone.
std::string readProcFile(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// "Name:   1234 kB" in a status text, in KiB; 0 when absent.
long statusKiB(std::string_view status, std::string_view name) {
  const std::size_t at = status.find(name);
  if (at == std::string_view::npos) return 0;
  return std::strtol(status.data() + at + name.size(), nullptr, 10);
}

struct Footprint {
  long privateKiB = 0;  // RssAnon + RssShmem now.
  long peakKiB = 0;     // VmHWM.
};

// Nothing once the process is gone or has no memory left (a zombie).
std::optional<Footprint> footprintOf(pid_t pid) {
  const std::string status = readProcFile(pid, "status");
  if (status.find("VmHWM:") == std::string::npos) return std::nullopt;
  return Footprint{statusKiB(status, "RssAnon:") + statusKiB(status, "RssShmem:"),
                   statusKiB(status, "VmHWM:")};
}

// A running child of `parent` that is its extension process, or -1. The host
// puts its extension process in a process group of its own, whichever way it
// starts it: a fork that enters the runtime directly (its environment, set
// with setenv, never reaches /proc/PID/environ) or an exec of the executable
// (then the connection is named in /proc/PID/environ too). A process that
// leads its own group, unlike the host, is the sign. (A posix_spawn child
// joins its group just before its exec, so at most one sample may still see
// the host's memory through it.) New pids count upwards, so only pids after
// the parent's are looked at.
pid_t startedChildOf(pid_t parent) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) fail("cannot list /proc");
  pid_t found = -1;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid <= parent) continue;
    const std::string stat = readProcFile(pid, "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: " S PPID PGRP ...".
    char* after = nullptr;
    const pid_t parentOfPid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, &after, 10));
    if (parentOfPid != parent) continue;
    const pid_t group = static_cast<pid_t>(std::strtol(after, nullptr, 10));
    // The extension launcher leads its group too, and is no extension.
    if (readProcFile(pid, "comm") == "rvk-launcher\n") continue;
    const bool leadsItsGroup = group == pid;
    if (!leadsItsGroup &&
        readProcFile(pid, "environ").find("RAVELWICK_EXTENSION_CONNECTION=") == std::string::npos) {
      continue;
    }
    found = pid;
    break;
  }
  closedir(proc);
  return found;
}

// Follows one process and the extension process it runs (the newest, should
// one end and another start), keeping the peak private footprint of each.
class FootprintSampler {
 public:
  explicit FootprintSampler(pid_t top) : top_(top) {}

  void sample() {
    if (const std::optional<Footprint> top = footprintOf(top_)) {
      topNow_ = top->privateKiB;
      topPeak_ = std::max(topPeak_, topNow_);
    }
    std::optional<Footprint> child;
    if (child_ > 0) child = footprintOf(child_);
    if (!child) {
      const pid_t next = startedChildOf(top_);
      if (next > 0 && next != child_) {
        child_ = next;
        ++children_;
        child = footprintOf(child_);
      }
    }
    childNow_ = child ? child->privateKiB : 0;
    childPeak_ = std::max(childPeak_, childNow_);
  }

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

double cpuMicroseconds(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// User + system time of every child reaped so far, and of theirs.
double childrenCpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return cpuMicroseconds(usage);
}

// Splits "A... --- B... --- C..." into commands.
std::vector<std::vector<std::string>> commandsFrom(int argc, char** argv, int first) {
  std::vector<std::vector<std::string>> commands(1);
  for (int index = first; index < argc; ++index) {
    if (std::string_view(argv[index]) == "---") {
      commands.emplace_back();
      continue;
    }
    commands.back().emplace_back(argv[index]);
  }
  for (const auto& command : commands) {
    if (command.empty()) fail("empty command");
  }
  return commands;
}

int findSeparator(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    if (std::string_view(argv[index]) == "--") return index;
  }
  fail("missing -- before the command");
}

// Reaps `pid` as `reap` does, sampling its footprint every 0.5 ms meanwhile.
FootprintSampler sampleUntilExit(pid_t pid, const std::string& name) {
  FootprintSampler sampler(pid);
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(name + " exited badly (status " + std::to_string(status) + ")");
      }
      return sampler;
    }
    if (reaped < 0 && errno != EINTR) fail("waitpid");
    sampler.sample();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

int cold(int argc, char** argv) {
  const int separator = findSeparator(argc, argv);
  if (separator != 4) fail("usage: cold RUNS INPUT -- CMD... [--- CMD...]");
  const int runs = std::atoi(argv[2]);
  const char* input = argv[3];
  const auto commands = commandsFrom(argc, argv, separator + 1);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  struct Figures {
    std::vector<double> wall, cpu, peak, topPrivate, childPrivate;
  };
  std::vector<Figures> figures(commands.size());
  for (int round = -1; round < runs; ++round) {
    for (std::size_t which = 0; which < commands.size(); ++which) {
      Figures& of = figures[which];
      int inputFd = open(input, O_RDONLY | O_CLOEXEC);
      if (inputFd < 0) fail(std::string("cannot read ") + input);
      const double cpuBefore = childrenCpuMicroseconds();
      const Clock::time_point start = Clock::now();
      const Child child = spawn(commands[which], inputFd, devNull);
      const long peak = reap(child.pid, commands[which][0]);
      const Clock::time_point end = Clock::now();
      const double cpu = childrenCpuMicroseconds() - cpuBefore;
      close(inputFd);
      if (round < 0) continue;  // Warms the page cache only.
      of.wall.push_back(microsecondsSince(start, end));
      of.cpu.push_back(cpu);
      of.peak.push_back(static_cast<double>(peak));

      // The same run again, sampled: the sampling takes no part in the times.
      inputFd = open(input, O_RDONLY | O_CLOEXEC);
      if (inputFd < 0) fail(std::string("cannot read ") + input);
      const Child sampled = spawn(commands[which], inputFd, devNull);
      const FootprintSampler sampler = sampleUntilExit(sampled.pid, commands[which][0]);
      close(inputFd);
      of.topPrivate.push_back(static_cast<double>(sampler.topPeak()));
      of.childPrivate.push_back(static_cast<double>(sampler.childPeak()));
    }
  }
  for (const Figures& of : figures) {
    std::printf("%.1f %.1f %.0f %.0f %.0f\n", median(of.wall), median(of.cpu), median(of.peak),
                median(of.topPrivate), median(of.childPrivate));
  }
  return 0;
}

std::vector<std::string> hostCommand(int argc, char** argv, int separator) {
  std::vector<std::string> command;
  for (int index = separator + 1; index < argc; ++index) command.emplace_back(argv[index]);
  if (command.empty()) fail("missing host command");
  return command;
}

// Returns once `phone` runs no extension process; fails after 5 s.
void awaitNoExtension(pid_t phone) {
  for (int attempt = 0; startedChildOf(phone) > 0; ++attempt) {
    if (attempt >= 50'000) fail("the extension process did not end");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

int latency(int argc, char** argv, bool echo, bool idle = false) {
  const int separator = findSeparator(argc, argv);
  if (separator != (echo ? 3 : 4)) {
    fail(echo ? "usage: echo N -- CMD..." : "usage: latency|idle N ORIGIN -- HOST...");
  }
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const std::string origin = echo ? "https://127.0.0.1:1" : argv[3];
  Child host = spawn(hostCommand(argc, argv, separator), -1, -1);
  LineCounter output(host.output, /*checked=*/!echo);

  writeAll(host.input, pushLine(origin, 0));  // Opens the connection.
  output.awaitMore();
  std::vector<double> perPush;
  perPush.reserve(count);
  for (std::size_t index = 1; index <= count; ++index) {
    if (idle) awaitNoExtension(host.pid);
    const std::string line = pushLine(origin, index);
    const Clock::time_point start = Clock::now();
    writeAll(host.input, line);
    output.awaitMore();
    perPush.push_back(microsecondsSince(start, Clock::now()));
  }
  close(host.input);
  reap(host.pid, "host");
  const double mean = std::accumulate(perPush.begin(), perPush.end(), 0.0) / perPush.size();
  std::printf("%.1f %.1f %.1f\n", mean, percentile(perPush, 0.5), percentile(perPush, 0.99));
  return 0;
}

int relay() {
  int handOver[2];
  if (pipe2(handOver, O_CLOEXEC) != 0) fail("pipe");
  std::thread writer([readEnd = handOver[0]] {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = read(readEnd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      writeAll(1, std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  });
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    writeAll(handOver[1], std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  close(handOver[1]);
  writer.join();
  return 0;
}

int throughput(int argc, char** argv) {
  const int separator = findSeparator(argc, argv);
  if (separator != 4) fail("usage: throughput N ORIGIN -- HOST...");
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const std::string origin = argv[3];
  std::string all;
  for (std::size_t index = 1; index <= count; ++index) all += pushLine(origin, index);

  Child host = spawn(hostCommand(argc, argv, separator), -1, -1);
  LineCounter output(host.output);
  const Clock::time_point start = Clock::now();
  std::thread writer([&] {
    writeAll(host.input, all);
    close(host.input);
  });
  while (output.lines() < count) output.awaitMore();
  const Clock::time_point end = Clock::now();
  writer.join();
  reap(host.pid, "host");
  const double seconds = std::chrono::duration<double>(end - start).count();
  std::printf("%.1f\n", count / seconds);
  return 0;
}

int burst(int argc, char** argv) {
  const int separator = findSeparator(argc, argv);
  if (separator != 6) fail("usage: burst N FIRST SERIES ORIGIN -- HOST...");
  const std::size_t total = std::strtoul(argv[2], nullptr, 10);
  const std::size_t first = std::min<std::size_t>(std::strtoul(argv[3], nullptr, 10), total);
  const std::string seriesPath = argv[4];
  const std::string origin = argv[5];
  std::string all;
  std::vector<std::size_t> lineEnds;  // Offset just past each line.
  lineEnds.reserve(total);
  for (std::size_t index = 1; index <= total; ++index) {
    all += pushLine(origin, index);
    lineEnds.push_back(all.size());
  }
  FILE* series = nullptr;
  if (seriesPath != "-") {
    series = std::fopen(seriesPath.c_str(), "w");
    if (series == nullptr) fail("cannot write " + seriesPath);
  }

  Child host = spawn(hostCommand(argc, argv, separator), -1, -1);
  LineCounter output(host.output);
  std::atomic<std::size_t> linesWritten{0};
  std::atomic<std::size_t> linesRead{0};
  std::atomic<bool> done{false};
  const Clock::time_point start = Clock::now();

  std::thread writer([&] {
    std::size_t offset = 0, lines = 0;
    while (offset < all.size()) {
      // In pieces, so that the count of lines written keeps up.
      const std::size_t piece = std::min<std::size_t>(all.size() - offset, 4096);
      const ssize_t written = write(host.input, all.data() + offset, piece);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) fail("cannot write to the host");
      offset += static_cast<std::size_t>(written);
      while (lines < lineEnds.size() && lineEnds[lines] <= offset) ++lines;
      linesWritten.store(lines, std::memory_order_relaxed);
    }
  });

  FootprintSampler sampler(host.pid);
  std::size_t mostInFlight = 0;
  std::thread watcher([&] {
    Clock::time_point nextRecord = start;
    while (!done.load()) {
      sampler.sample();
      const std::size_t read = linesRead.load(std::memory_order_relaxed);
      const std::size_t written = linesWritten.load(std::memory_order_relaxed);
      const std::size_t inFlight = written > read ? written - read : 0;
      mostInFlight = std::max(mostInFlight, inFlight);
      const Clock::time_point now = Clock::now();
      if (series != nullptr && now >= nextRecord) {
        std::fprintf(series, "%.3f %ld %ld %zu\n",
                     std::chrono::duration<double>(now - start).count(), sampler.childNow(),
                     sampler.topNow(), inFlight);
        nextRecord += std::chrono::milliseconds(50);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The host's plus its extension's VmHWM, as the kernel keeps them, and
  // their private footprints now.
  const auto both = [&] {
    const std::optional<Footprint> top = footprintOf(host.pid);
    const pid_t extension = startedChildOf(host.pid);
    const std::optional<Footprint> child =
        extension > 0 ? footprintOf(extension) : std::optional<Footprint>();
    if (!top || !child) fail("the host or its extension process is gone");
    return Footprint{top->privateKiB + child->privateKiB, top->peakKiB + child->peakKiB};
  };
  std::optional<Footprint> atFirst;
  while (output.lines() < total) {
    linesRead.store(output.awaitMore(), std::memory_order_relaxed);
    if (!atFirst && output.lines() >= first) atFirst = both();
  }
  const Footprint atTotal = both();
  const Clock::time_point end = Clock::now();
  done.store(true);
  watcher.join();
  writer.join();
  close(host.input);
  reap(host.pid, "host");
  if (series != nullptr) std::fclose(series);
  std::printf("%ld %ld %zu %ld %ld %ld %ld %d %.2f\n", sampler.childPeak(), sampler.topPeak(),
              mostInFlight, atFirst->peakKiB, atTotal.peakKiB, atFirst->privateKiB,
              atTotal.privateKiB, sampler.children(),
              std::chrono::duration<double>(end - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "cold") return cold(argc, argv);
  if (mode == "latency") return latency(argc, argv, /*echo=*/false);
  if (mode == "echo") return latency(argc, argv, /*echo=*/true);
  if (mode == "idle") return latency(argc, argv, /*echo=*/false, /*idle=*/true);
  if (mode == "relay") return relay();
  if (mode == "throughput") return throughput(argc, argv);
  if (mode == "burst") return burst(argc, argv);
  std::fputs("usage: bench-driver cold|latency|idle|echo|relay|throughput|burst ...\n", stderr);
  return 2;
}
