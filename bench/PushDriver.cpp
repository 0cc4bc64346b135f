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
//       connection. Prints mean, p50 and p99 microseconds per push; then,
//       from 5 further pushes with the footprints sampled every 0.5 ms, the
//       peak private footprint of the phone's extension launcher and the
//       median peak of its extension process during one push (KiB).
//   bench-driver idle N ORIGIN -- HOST...
//       The cold push in a running phone: as `latency`, but before each push
//       waits until the phone runs no extension process (HOST should pass
//       --extension-idle 0), so every push is timed from its arrival through
//       a new extension's start, a fresh TLS connection and the exchange to
//       its shown line. Prints the same five figures as `latency`.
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
//   bench-driver steady N INFLIGHT ORIGIN -- HOST...
//       Steady throughput at a given concurrency: keeps INFLIGHT pushes
//       written to the host and not yet shown, first for an unrecorded
//       warm-up (the connection opened, the processes settled), then for N
//       timed pushes. Prints pushes per second over the timed ones, and the
//       CPU time (user + system) the phone's whole process tree used for
//       them, per push in microseconds: in all; the phone's loop thread, its
//       other threads; its extension launcher; the extension processes' main
//       threads, their other threads, and processes that ended meanwhile
//       (read from /proc before and after, while all run).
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
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/OneAtATime.h"
#include "bench/Processes.h"
#include "bench/ShownLines.h"
#include "bench/Statistics.h"

namespace {

using namespace bench;

std::string pushLine(const std::string& origin, std::size_t index) {
  return wakePush(origin, index) + "\n";
}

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
      const Child child = spawn(commands[which], {inputFd, devNull});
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
      const Child sampled = spawn(commands[which], {inputFd, devNull});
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

// After the timed pushes, this many more with the footprints sampled.
constexpr std::size_t kSampledPushes = 5;

int latency(int argc, char** argv, bool echo, bool idle = false) {
  const int separator = findSeparator(argc, argv);
  if (separator != (echo ? 3 : 4)) {
    fail(echo ? "usage: echo N -- CMD..." : "usage: latency|idle N ORIGIN -- HOST...");
  }
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const std::string origin = echo ? "https://127.0.0.1:1" : argv[3];
  Child host = spawn(hostCommand(argc, argv, separator), {});
  ShownLines output(host.output, /*checked=*/!echo);
  const OneAtATime plan{count, echo ? 0 : kSampledPushes, idle};
  timeOneAtATime(host.pid, plan, [&](std::size_t index) {
    writeAll(host.input, pushLine(origin, index));
    output.awaitMore();
  });
  close(host.input);
  reap(host.pid, "host");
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

  Child host = spawn(hostCommand(argc, argv, separator), {});
  ShownLines output(host.output);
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

// Untimed pushes before a steady run: enough for every connection the
// extension keeps to be open and its allocations to have settled.
constexpr std::size_t kSteadyWarmUp = 500;

int steady(int argc, char** argv) {
  const int separator = findSeparator(argc, argv);
  if (separator != 5) fail("usage: steady N INFLIGHT ORIGIN -- HOST...");
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const std::size_t inFlight = std::max<std::size_t>(1, std::strtoul(argv[3], nullptr, 10));
  const std::string origin = argv[4];
  if (count == 0) fail("steady needs at least one timed push");

  Child host = spawn(hostCommand(argc, argv, separator), {});
  ShownLines output(host.output);
  std::size_t written = 0;
  // Pushes up to `last` in all, at most `inFlight` written and not yet
  // shown, until all are shown. Each line is short and at most `inFlight`
  // are unread, so no write waits on the host's output.
  const auto runUntil = [&](std::size_t last) {
    std::string lines;
    while (output.lines() < last) {
      lines.clear();
      for (; written < last && written - output.lines() < inFlight; ++written) {
        lines += pushLine(origin, written + 1);
      }
      writeAll(host.input, lines);
      output.awaitMore();
    }
  };
  runUntil(kSteadyWarmUp);
  const TreeCpu before = cpuOfTree(host.pid);
  const Clock::time_point start = Clock::now();
  runUntil(kSteadyWarmUp + count);
  const Clock::time_point end = Clock::now();
  const TreeCpu used = cpuOfTree(host.pid) - before;
  // An extension process outside the phone's tree would go uncounted.
  if (used.extensionProcesses == 0) fail("no extension process runs under the phone");
  close(host.input);
  reap(host.pid, "host");
  const double perPush = 1.0 / static_cast<double>(count);
  std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n",
              count / std::chrono::duration<double>(end - start).count(), used.total() * perPush,
              used.phoneMain * perPush, used.phoneOthers * perPush, used.launcher * perPush,
              used.extensionMain * perPush, used.extensionOthers * perPush, used.ended * perPush);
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

  Child host = spawn(hostCommand(argc, argv, separator), {});
  ShownLines output(host.output);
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
  if (mode == "steady") return steady(argc, argv);
  if (mode == "burst") return burst(argc, argv);
  std::fputs("usage: bench-driver cold|latency|idle|echo|relay|throughput|steady|burst ...\n",
             stderr);
  return 2;
}
