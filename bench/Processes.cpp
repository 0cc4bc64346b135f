#include "bench/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace bench {

namespace {
// The child SpawnOptions::dieWithUs last started, while it may run.
std::atomic<pid_t> dyingWithUs{-1};
}  // namespace

void fail(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  // Ended and reaped here rather than left to its death signal, so that it
  // leaves no zombie behind under an init that reaps nothing.
  if (const pid_t child = dyingWithUs.exchange(-1); child > 0) {
    kill(child, SIGTERM);
    for (int attempt = 0; attempt < 200 && waitpid(child, nullptr, WNOHANG) == 0; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (kill(child, SIGKILL) == 0) waitpid(child, nullptr, 0);
  }
  std::exit(1);
}

double microsecondsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::micro>(end - start).count();
}

namespace {

std::vector<char*> argvOf(std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// Makes a pipe whose `childEnd` (0: read, 1: write) the child gets as `fd`;
// returns our end.
int pipeFor(int childEnd, int fd, int (&toDup)[3], int (&toClose)[3]) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
  toDup[fd] = ends[childEnd];
  toClose[fd] = ends[childEnd];
  return ends[1 - childEnd];
}

}  // namespace

Child spawn(std::vector<std::string> command, SpawnOptions options) {
  Child child;
  // What the child gets as descriptors 0, 1 and 2 (-1: ours), and the pipe
  // ends we close once it has them.
  int toDup[3] = {options.stdinFd, options.stdoutFd, -1};
  int toClose[3] = {-1, -1, -1};
  if (options.stdinFd < 0) child.input = pipeFor(0, 0, toDup, toClose);
  if (options.stdoutFd < 0) child.output = pipeFor(1, 1, toDup, toClose);
  if (options.pipeStderr) child.errors = pipeFor(1, 2, toDup, toClose);
  std::vector<char*> argv = argvOf(command);
  if (options.dieWithUs) {
    const pid_t parent = getpid();
    child.pid = fork();
    if (child.pid < 0) fail("fork");
    if (child.pid == 0) {
      for (int fd = 0; fd < 3; ++fd) {
        if (toDup[fd] >= 0 && dup2(toDup[fd], fd) < 0) _exit(127);
      }
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    dyingWithUs.store(child.pid);
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
      if (toDup[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, toDup[fd], fd);
    }
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      fail("cannot start " + command[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  for (const int fd : toClose) {
    if (fd >= 0) close(fd);
  }
  return child;
}

long reap(pid_t pid, const std::string& name, int expected) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) fail("wait4");
  pid_t reaped = pid;
  dyingWithUs.compare_exchange_strong(reaped, -1);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
    fail(name + " exited badly (status " + std::to_string(status) + ")");
  }
  return usage.ru_maxrss;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail(std::string("cannot write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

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

namespace {

// "Name:   1234 kB" in a status text, in KiB; 0 when absent.
long statusKiB(std::string_view status, std::string_view name) {
  const std::size_t at = status.find(name);
  if (at == std::string_view::npos) return 0;
  return std::strtol(status.data() + at + name.size(), nullptr, 10);
}

// The running children of `parent` that `wanted` accepts (given its pid and
// its process group), at most `most` of them, in the order the kernel lists
// them under each of the parent's threads. Read from that list rather than
// by scanning /proc: pids wrap at pid_max, so a child's pid may be lower
// than its parent's.
template <typename Wanted>
std::vector<pid_t> childrenOf(pid_t parent, const Wanted& wanted, std::size_t most) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  DIR* threads = opendir(tasks.c_str());
  if (threads == nullptr) return found;
  while (found.size() < most) {
    const dirent* thread = readdir(threads);
    if (thread == nullptr) break;
    if (thread->d_name[0] == '.') continue;
    const std::string list =
        readProcFile(parent, (std::string("task/") + thread->d_name + "/children").c_str());
    const char* cursor = list.c_str();
    for (char* end = nullptr; found.size() < most; cursor = end) {
      const pid_t pid = static_cast<pid_t>(std::strtol(cursor, &end, 10));
      if (end == cursor) break;
      const std::string stat = readProcFile(pid, "stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // After the name: " S PPID PGRP ...".
      if (stat.compare(close + 2, 1, "Z") == 0) continue;
      char* after = nullptr;
      const pid_t parentOfPid =
          static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, &after, 10));
      if (parentOfPid != parent) continue;
      const pid_t group = static_cast<pid_t>(std::strtol(after, nullptr, 10));
      if (!wanted(pid, group)) continue;
      found.push_back(pid);
    }
  }
  closedir(threads);
  return found;
}

// The first of them, or -1.
template <typename Wanted>
pid_t firstChildOf(pid_t parent, const Wanted& wanted) {
  const std::vector<pid_t> found = childrenOf(parent, wanted, 1);
  return found.empty() ? -1 : found.front();
}

bool isLauncher(pid_t pid) { return readProcFile(pid, "comm") == "rvk-launcher\n"; }

}  // namespace

std::optional<Footprint> footprintOf(pid_t pid) {
  const std::string status = readProcFile(pid, "status");
  if (status.find("VmHWM:") == std::string::npos) return std::nullopt;
  return Footprint{statusKiB(status, "RssAnon:") + statusKiB(status, "RssShmem:"),
                   statusKiB(status, "VmHWM:")};
}

// The host puts its extension process in a process group of its own,
// whichever way it starts it: a fork that enters the runtime directly (its
// environment, set with setenv, never reaches /proc/PID/environ) or an exec
// of the executable (then the connection is named in /proc/PID/environ too).
// A process that leads its own group, unlike the host, is the sign. (A
// posix_spawn child joins its group just before its exec, so at most one
// sample may still see the host's memory through it.) The extension launcher
// leads its group too, and is no extension.
bool isExtension(pid_t pid, pid_t group) {
  if (isLauncher(pid)) return false;
  return group == pid ||
         readProcFile(pid, "environ").find("RAVELWICK_EXTENSION_CONNECTION=") != std::string::npos;
}

pid_t startedChildOf(pid_t parent) { return firstChildOf(parent, isExtension); }

// An extension the launcher has just started is the phone's child under the
// launcher's name until it names itself, before it leads a group of its own.
pid_t launcherOf(pid_t phone) {
  return firstChildOf(phone,
                      [](pid_t pid, pid_t group) { return group == pid && isLauncher(pid); });
}

namespace {

// A process's or a thread's times from its stat text: its own user + system
// time, and its reaped children's (microseconds); nothing once it is gone.
struct StatTimes {
  pid_t parent = 0;
  double own = 0;
  double children = 0;
};

std::optional<StatTimes> statTimes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t got;
  do {
    got = read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  // After the name: state, then fields 4 (ppid) to 17 (cstime) of proc(5).
  const char* at = std::strrchr(text, ')');
  if (at == nullptr || at[1] != ' ') return std::nullopt;
  at += 3;
  long long fields[15] = {};
  for (long long& field : fields) {
    char* end = nullptr;
    field = std::strtoll(at, &end, 10);
    if (end == at) return std::nullopt;
    at = end;
  }
  static const double kMicrosecondsPerTick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // fields[0] is field 4; utime, stime, cutime and cstime are 14 to 17.
  return StatTimes{static_cast<pid_t>(fields[0]),
                   static_cast<double>(fields[10] + fields[11]) * kMicrosecondsPerTick,
                   static_cast<double>(fields[12] + fields[13]) * kMicrosecondsPerTick};
}

std::string statPath(pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

std::string mainThreadStatPath(pid_t pid) {
  const std::string id = std::to_string(pid);
  return "/proc/" + id + "/task/" + id + "/stat";
}

}  // namespace

TreeCpu operator-(const TreeCpu& later, const TreeCpu& earlier) {
  return TreeCpu{later.phoneMain - earlier.phoneMain,
                 later.phoneOthers - earlier.phoneOthers,
                 later.launcher - earlier.launcher,
                 later.extensionMain - earlier.extensionMain,
                 later.extensionOthers - earlier.extensionOthers,
                 later.ended - earlier.ended,
                 later.extensionProcesses};
}

namespace {

// A process's times and its main thread's own, the thread's read first so
// that the process's, which take it in, are not older; nothing once it is
// gone.
struct ProcessTimes {
  StatTimes process;
  double main = 0;
};

std::optional<ProcessTimes> processTimes(pid_t pid) {
  const std::optional<StatTimes> main = statTimes(mainThreadStatPath(pid));
  const std::optional<StatTimes> process = statTimes(statPath(pid));
  if (!main || !process) return std::nullopt;
  return ProcessTimes{*process, main->own};
}

}  // namespace

TreeCpu cpuOfTree(pid_t phone) {
  const std::optional<ProcessTimes> own = processTimes(phone);
  if (!own) fail("the phone is gone");
  TreeCpu cpu;
  cpu.phoneMain = own->main;
  cpu.phoneOthers = own->process.own - own->main;
  cpu.ended = own->process.children;

  // Every process and its parent; the tree is the phone's descendants
  // among them. Every pid is read, not only those after the phone's: pids
  // wrap at pid_max.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) fail("cannot list /proc");
  std::vector<std::pair<pid_t, StatTimes>> later;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid <= 0 || pid == phone) continue;
    if (const std::optional<StatTimes> times = statTimes(statPath(pid))) {
      later.emplace_back(pid, *times);
    }
  }
  closedir(proc);
  std::sort(later.begin(), later.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<pid_t> tree{phone};
  const auto inTree = [&](pid_t pid) {
    return std::find(tree.begin(), tree.end(), pid) != tree.end();
  };
  // A parent usually comes before its children in pid order, not always:
  // the list is walked until the tree stops growing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, listed] : later) {
      if (inTree(pid) || !inTree(listed.parent)) continue;
      tree.push_back(pid);
      grew = true;
      // Read again, with its main thread; as listed if it ended meanwhile.
      const ProcessTimes times = processTimes(pid).value_or(ProcessTimes{listed, listed.own});
      cpu.ended += times.process.children;
      if (isLauncher(pid)) {
        cpu.launcher += times.process.own;
        continue;
      }
      cpu.extensionMain += times.main;
      cpu.extensionOthers += times.process.own - times.main;
      ++cpu.extensionProcesses;
    }
  }
  return cpu;
}

void ServedExtensions::awaitTheirEnd() {
  const auto running = [this] { return childrenOf(phone_, isExtension, 8); };
  if (!primed_) {
    // Whatever served the pushes before has had ample time to end for
    // idleness, and the phone to start the next one ahead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    served_ = running();
    primed_ = true;
    return;
  }
  for (int attempt = 0;; ++attempt) {
    const std::vector<pid_t> now = running();
    const bool anyLeft = std::any_of(served_.begin(), served_.end(), [&](pid_t pid) {
      return std::find(now.begin(), now.end(), pid) != now.end();
    });
    if (!anyLeft) break;
    if (attempt >= 50'000) fail("the extension process did not end");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // The one the phone starts ahead, where it keeps one.
  for (int attempt = 0; attempt < 2'000 && running().empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  served_ = running();
  // A push after a quiet spell, as a phone sees them: the process started
  // ahead has settled in and prepared by the time it comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void FootprintSampler::sample() {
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

}  // namespace bench
