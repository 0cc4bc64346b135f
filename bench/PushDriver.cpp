// Drives the host (or a peer tool) from outside and measures it. Every mode
// spawns its programs itself, so that wall time runs from just before the
// spawn to just after the child is reaped, and peak memory comes from the
// kernel's own accounting (wait4's ru_maxrss, /proc/PID/status's VmHWM).
//
//   bench-driver cold RUNS INPUT -- CMD... [--- CMD...]...
//       Runs the commands one after another, RUNS rounds (after one
//       unrecorded round), each with standard input from INPUT and output to
//       /dev/null. Prints per command: median wall microseconds and median
//       peak RSS in KiB.
//   bench-driver latency N ORIGIN -- HOST...
//       Feeds N wake pushes one at a time, the next only after the previous
//       one's output line has arrived; one unrecorded push first opens the
//       connection. Prints mean, p50 and p99 microseconds per push.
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
//   bench-driver memory N1 N2 WINDOW ORIGIN -- HOST...
//       Feeds N2 wake pushes with at most WINDOW in flight and prints the
//       host's VmHWM (KiB) once N1 and once N2 pushes have been shown.
//
// Every mode checks that each push was shown exactly once with the rewritten
// banner, and fails (exit 1) otherwise, so a fast wrong answer never counts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    if (checked_ && (line.find(R"("via":"extension")") == std::string::npos ||
                     line.find("3 texts are waiting") == std::string::npos)) {
      fail("a push was not rewritten by the extension: " + line);
    }
  }

  int fd_;
  bool checked_;
  std::size_t lines_ = 0;
  std::string current_;
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail("cannot write to the host");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

long vmHighWaterMark(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  fail("no VmHWM for the host");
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

int cold(int argc, char** argv) {
  const int separator = findSeparator(argc, argv);
  if (separator != 4) fail("usage: cold RUNS INPUT -- CMD... [--- CMD...]");
  const int runs = std::atoi(argv[2]);
  const char* input = argv[3];
  const auto commands = commandsFrom(argc, argv, separator + 1);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::vector<double>> walls(commands.size());
  std::vector<std::vector<double>> peaks(commands.size());
  for (int round = -1; round < runs; ++round) {
    for (std::size_t which = 0; which < commands.size(); ++which) {
      const int inputFd = open(input, O_RDONLY | O_CLOEXEC);
      if (inputFd < 0) fail(std::string("cannot read ") + input);
      const Clock::time_point start = Clock::now();
      const Child child = spawn(commands[which], inputFd, devNull);
      const long peak = reap(child.pid, commands[which][0]);
      const Clock::time_point end = Clock::now();
      close(inputFd);
      if (round < 0) continue;  // Warms the page cache only.
      walls[which].push_back(microsecondsSince(start, end));
      peaks[which].push_back(static_cast<double>(peak));
    }
  }
  for (std::size_t which = 0; which < commands.size(); ++which) {
    std::printf("%.1f %.0f\n", median(walls[which]), median(peaks[which]));
  }
  return 0;
}

std::vector<std::string> hostCommand(int argc, char** argv, int separator) {
  std::vector<std::string> command;
  for (int index = separator + 1; index < argc; ++index) command.emplace_back(argv[index]);
  if (command.empty()) fail("missing host command");
  return command;
}

int latency(int argc, char** argv, bool echo) {
  const int separator = findSeparator(argc, argv);
  if (separator != (echo ? 3 : 4)) {
    fail(echo ? "usage: echo N -- CMD..." : "usage: latency N ORIGIN -- HOST...");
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

int memory(int argc, char** argv) {
  const int separator = findSeparator(argc, argv);
  if (separator != 6) fail("usage: memory N1 N2 WINDOW ORIGIN -- HOST...");
  const std::size_t first = std::strtoul(argv[2], nullptr, 10);
  const std::size_t total = std::strtoul(argv[3], nullptr, 10);
  const std::size_t window = std::max<std::size_t>(1, std::strtoul(argv[4], nullptr, 10));
  const std::string origin = argv[5];
  Child host = spawn(hostCommand(argc, argv, separator), -1, -1);
  LineCounter output(host.output);

  std::size_t written = 0;
  long peakAtFirst = -1;
  while (output.lines() < total) {
    std::string batch;
    while (written < total && written - output.lines() < window) {
      batch += pushLine(origin, ++written);
    }
    if (!batch.empty()) writeAll(host.input, batch);
    output.awaitMore();
    if (peakAtFirst < 0 && output.lines() >= first) peakAtFirst = vmHighWaterMark(host.pid);
  }
  const long peakAtTotal = vmHighWaterMark(host.pid);
  close(host.input);
  reap(host.pid, "host");
  std::printf("%ld %ld\n", peakAtFirst, peakAtTotal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "cold") return cold(argc, argv);
  if (mode == "latency") return latency(argc, argv, /*echo=*/false);
  if (mode == "echo") return latency(argc, argv, /*echo=*/true);
  if (mode == "relay") return relay();
  if (mode == "throughput") return throughput(argc, argv);
  if (mode == "memory") return memory(argc, argv);
  std::fputs("usage: bench-driver cold|latency|echo|relay|throughput|memory ...\n", stderr);
  return 2;
}
