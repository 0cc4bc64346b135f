// The phone's extension launcher, from outside: the phone is the test
// extension's program (tests/support/MisbehavingExtension.cpp) or the
// product's, started as a person starts it, and the launcher and its
// extensions are found among the phone's children. Durations bound waits
// and are never asserted on.

#include "phone/supervision/ExtensionLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phone/cli/SanitizerBuild.h"
#include "platform/Foundation/JSONSerialization.h"
#include "tests/support/ExtensionProbes.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WakeServer.h"

namespace {

using std::chrono::milliseconds;

// Field `index` (1-based, as in proc(5)) of /proc/PID/stat.
long statField(pid_t pid, int index) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int at = 3; at <= index && fields >> field; ++at) {
  }
  return std::stol(field);
}

// The phone's children (of any of its threads) that are zombies: ended and
// not reaped.
std::size_t zombieChildren(pid_t phone) {
  std::size_t zombies = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(phone) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      if (readAll("/proc/" + std::to_string(child) + "/status").find("State:\tZ") !=
          std::string::npos) {
        ++zombies;
      }
    }
  }
  return zombies;
}

// True once the phone has no zombie child, within `bound`.
bool zombiesReapedWithin(pid_t phone, milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (zombieChildren(phone) == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

TEST(ExtensionLauncherTest, ALauncherThatFailsCostsNoPushAndIsSaidOnce) {
  struct Row {
    const char* name;
    // Done to the launcher while the phone is between pushes; it writes
    // `pushesWritten` pushes of its own.
    void (*fault)(HostProcess& host, pid_t launcher);
    std::size_t pushesWritten;
    const char* inError;
  };
  const Row rows[] = {
      {"killed between pushes", [](HostProcess&, pid_t launcher) { ::kill(launcher, SIGKILL); }, 0,
       "was killed by signal 9 (Killed)"},
      // Stopped, the launcher takes the request and never answers; killed
      // while the phone waits, it ends mid-request.
      {"killed mid-request",
       [](HostProcess& host, pid_t launcher) {
         ::kill(launcher, SIGSTOP);
         EXPECT_TRUE(host.writeLine(push()));
         std::this_thread::sleep_for(milliseconds(300));
         ::kill(launcher, SIGKILL);
       },
       1, "was killed by signal 9 (Killed)"},
      {"hung", [](HostProcess&, pid_t launcher) { ::kill(launcher, SIGSTOP); }, 0,
       "did not answer in time and was ended"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every push needs a new extension: each ends as soon as it is idle.
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--extension-idle", "0"});
    ASSERT_TRUE(host.writeLine(push()));
    std::optional<std::string> first = host.readLine();
    ASSERT_TRUE(first);
    EXPECT_EQ(parse(*first)["via"], "extension");
    const std::optional<pid_t> launcher = host.waitForChild(/*launcher=*/true);
    ASSERT_TRUE(launcher);
    row.fault(host, *launcher);
    // One push at a time: each finds the one before it ended for idleness,
    // and the phone asks the launcher for the process after it.
    std::vector<std::string> lines;
    for (std::size_t index = 0; index < 3; ++index) {
      ASSERT_TRUE(host.writeLine(push()));
      while (lines.size() < row.pushesWritten + index + 1) {
        std::optional<std::string> line = host.readLine(milliseconds(20000));
        ASSERT_TRUE(line);
        lines.push_back(*line);
      }
    }
    HostProcess::Result result = host.finish(milliseconds(20000));
    EXPECT_EQ(result.exitStatus, 0);
    lines.insert(lines.end(), result.lines.begin(), result.lines.end());
    std::map<int, int> shown;
    for (const std::string& line : lines) {
      const JSONValue pushShown = parse(line);
      EXPECT_EQ(pushShown["via"], "extension") << line;
      EXPECT_EQ(pushShown["body"], kChanged);
      ++shown[pushShown["line"].get<int>()];
    }
    EXPECT_EQ(lines.size(), 3 + row.pushesWritten);
    EXPECT_EQ(shown.size(), lines.size());
    EXPECT_NE(result.errorText.find("the extension launcher (pid " + std::to_string(*launcher) +
                                    ") " + row.inError),
              std::string::npos)
        << result.errorText;
    EXPECT_EQ(lineCount(result.errorText), 1u) << result.errorText;
  }
}

// The state letter of /proc/PID/stat (field 3); '?' once it is gone.
char processState(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Stops `pid` and waits (up to 10 s) until the kernel shows it stopped: a
// stop signal is delivered asynchronously.
bool stopProcess(pid_t pid) {
  ::kill(pid, SIGSTOP);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (processState(pid) == 'T') return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(ExtensionLauncherTest, AStoppedLauncherHoldsUpNoOtherPush) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  const std::optional<pid_t> launcher = host.waitForChild(/*launcher=*/true);
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(stopProcess(*launcher)) << "the launcher did not stop";
  ASSERT_TRUE(host.writeLine(push()));
  ASSERT_TRUE(host.writeLine(R"({"aps":{"alert":{"body":"Plain"}}})"));
  // The ordinary push is shown while the launcher is still stopped, before
  // the phone gives up on its answer.
  std::optional<std::string> first = host.readLine(milliseconds(20000));
  ASSERT_TRUE(first);
  EXPECT_EQ(parse(*first)["body"], "Plain") << *first;
  EXPECT_EQ(processState(*launcher), 'T') << "the phone waited for the launcher";
  // Then the wake push goes on without the launcher, and is rewritten.
  std::optional<std::string> second = host.readLine(milliseconds(20000));
  ASSERT_TRUE(second);
  EXPECT_EQ(parse(*second)["via"], "extension") << *second;
  EXPECT_EQ(parse(*second)["body"], kChanged);
  // Its time is its whole wait, from its reading: at least the phone's
  // allowance for the launcher's answer.
  EXPECT_GE(parse(*second)["elapsedMs"].get<long>(), 2000) << *second;
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.errorText.find("did not answer in time and was ended"), std::string::npos)
      << result.errorText;
}

TEST(ExtensionLauncherTest, AStopSignalWhileTheLauncherIsStoppedShowsThePushItWasAskedFor) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  const std::optional<pid_t> launcher = host.waitForChild(/*launcher=*/true);
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(stopProcess(*launcher)) << "the launcher did not stop";
  ASSERT_TRUE(host.writeLine(push()));
  ASSERT_TRUE(host.waitForInputRead());
  // The push waits for an extension the launcher has not answered for;
  // the stop shows it as sent and ends the phone, launcher and all.
  host.signal(SIGTERM);
  std::optional<std::string> shown = host.readLine(milliseconds(20000));
  ASSERT_TRUE(shown);
  EXPECT_EQ(parse(*shown)["via"], "host") << *shown;
  EXPECT_EQ(host.waitForExit(), 128 + SIGTERM);
  EXPECT_TRUE(endsWithin(*launcher, milliseconds(5000)));
  EXPECT_EQ(processState(*launcher), '?') << "the launcher was left behind";
}

TEST(ExtensionLauncherTest, AnUnreadStandardErrorHoldsUpNoPushWhenTheLauncherEnds) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  const std::optional<pid_t> launcher = host.waitForChild(/*launcher=*/true);
  ASSERT_TRUE(launcher);
  // Standard error is left unread and filled past its pipe and the
  // phone's queue: each line the phone cannot take says so.
  host.pauseError(true);
  constexpr int kBadLines = 4000;
  for (int index = 0; index < kBadLines; ++index) {
    ASSERT_TRUE(host.writeLine("not json " + std::string(40, 'x')));
  }
  ASSERT_TRUE(host.waitForInputRead());
  ::kill(*launcher, SIGKILL);
  ASSERT_TRUE(endsWithin(*launcher, milliseconds(5000)));
  // Pushes after the launcher's end are shown though nobody reads its line.
  for (int index = 0; index < 3; ++index) {
    ASSERT_TRUE(host.writeLine(push()));
    ASSERT_TRUE(host.writeLine(R"({"aps":{"alert":{"body":"Plain"}}})"));
    for (int shown = 0; shown < 2; ++shown) {
      std::optional<std::string> line = host.readLine(milliseconds(20000));
      ASSERT_TRUE(line);
    }
  }
  host.pauseError(false);
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 1);  // The lines that were not pushes.
  // In the order said: the skipped lines, their count where some were
  // dropped, then the launcher's end (or its count, at the end).
  std::istringstream errors(result.errorText);
  std::size_t skipped = 0;
  bool noticed = false;
  bool launcherSaid = false;
  for (std::string line; std::getline(errors, line);) {
    if (line.find("; skipped") != std::string::npos) {
      EXPECT_FALSE(launcherSaid) << line;
      ++skipped;
    } else if (line.find("dropped while nobody read them") != std::string::npos) {
      noticed = true;
    } else {
      EXPECT_NE(line.find("the extension launcher (pid " + std::to_string(*launcher) + ")"),
                std::string::npos)
          << line;
      EXPECT_TRUE(noticed) << "said before the count of what was dropped";
      launcherSaid = true;
    }
  }
  EXPECT_TRUE(noticed);
  EXPECT_LT(skipped, static_cast<std::size_t>(kBadLines));
}

TEST(ExtensionLauncherTest, ExtensionsThatCrashAtOnceCostOnlyTheirOwnPushes) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  for (int index = 0; index < 6; ++index) {
    // Each push after the one before it is shown: each goes to a new process.
    ASSERT_TRUE(host.writeLine(push(index < 5 ? "crash" : "")));
    std::optional<std::string> line = host.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(parse(*line)["via"], index < 5 ? "host" : "extension") << *line;
  }
  // The launcher outlives every extension it started.
  const std::optional<pid_t> launcher = host.waitForChild(/*launcher=*/true);
  ASSERT_TRUE(launcher);
  // And reaps the middle process of each start: no zombie of its own.
  EXPECT_TRUE(zombiesReapedWithin(*launcher, milliseconds(5000)))
      << zombieChildren(*launcher) << " zombies of the launcher";
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  // Each one said as what it was, and nothing about the launcher.
  std::istringstream errors(result.errorText);
  std::size_t crashes = 0;
  for (std::string line; std::getline(errors, line); ++crashes) {
    EXPECT_NE(line.find("was killed by signal 11 (Segmentation fault); 1 push shown"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(crashes, 5u) << result.errorText;
}

TEST(ExtensionLauncherTest, ExtensionsThatEndAsTheyStartSayHowTheyEnded) {
  // Each extension the launcher makes exits before it reads anything, and
  // among this many some before the phone has taken the launcher's answer:
  // every push and standard error still say the end it had, and none is
  // left a zombie.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {}, {"LANG=C", "RAVELWICK_TEST_EXIT_AT_START=5"});
  for (int index = 0; index < 64; ++index) {
    ASSERT_TRUE(host.writeLine(push()));
    std::optional<std::string> line = host.readLine(milliseconds(10000));
    ASSERT_TRUE(line);
    EXPECT_EQ(parse(*line)["why"]["detail"], "the extension process exited with status 5") << *line;
  }
  EXPECT_TRUE(zombiesReapedWithin(host.pid(), milliseconds(5000)))
      << zombieChildren(host.pid()) << " zombies";
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  std::istringstream errors(result.errorText);
  for (std::string line; std::getline(errors, line);) {
    EXPECT_NE(line.find(") exited with status 5; "), std::string::npos) << line;
  }
}

TEST(ExtensionLauncherTest, WhatEndedExtensionsLeaveBehindIsReapedByThePhone) {
  // Each extension starts a child (beside its group's watcher) and then
  // crashes: the phone, their subreaper, inherits both once the group is
  // killed, and must reap them as it reaps the extension.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  for (int index = 0; index < 4; ++index) {
    ASSERT_TRUE(host.writeLine(push("fork")));
    ASSERT_TRUE(host.readLine(milliseconds(10000)));
    ASSERT_TRUE(host.writeLine(push("crash")));
    ASSERT_TRUE(host.readLine(milliseconds(10000)));
  }
  EXPECT_TRUE(zombiesReapedWithin(host.pid(), milliseconds(5000)))
      << zombieChildren(host.pid()) << " zombies";
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(ExtensionLauncherTest, ABurstWhileExtensionsEndServesEveryPushOnce) {
  // Each extension ends the moment it holds nothing, so pushes keep
  // arriving while the last one is being ended and reaped.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--extension-idle", "0"});
  constexpr int kPushes = 200;
  std::thread writer([&] {
    for (int index = 0; index < kPushes; ++index) {
      if (!host.writeLine(push(index % 7 == 3 ? "exit" : ""))) break;
      if (index % 10 == 0) std::this_thread::sleep_for(milliseconds(2));
    }
  });
  writer.join();
  // Every ended extension is reaped: none stays a zombie for long.
  EXPECT_TRUE(zombiesReapedWithin(host.pid(), milliseconds(5000)));
  HostProcess::Result result = host.finish(milliseconds(30000));
  EXPECT_EQ(result.exitStatus, 0);
  std::map<int, int> times;
  for (const std::string& line : result.lines) {
    const JSONValue shown = parse(line);
    const int number = shown["line"].get<int>();
    ++times[number];
    if (number % 7 == 4) {
      EXPECT_EQ(shown["via"], "host") << line;
    }
  }
  EXPECT_EQ(result.lines.size(), static_cast<std::size_t>(kPushes));
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kPushes));
  // Only the extensions that exited are said: by their status, or by their
  // connection when the phone's send found it closed first.
  std::istringstream errors(result.errorText);
  for (std::string line; std::getline(errors, line);) {
    EXPECT_TRUE(line.find("exited with status 3") != std::string::npos ||
                line.find("closed its connection") != std::string::npos)
        << line;
  }
}

// The ways an extension starts: from the launcher, by the phone itself once
// the launcher has gone, and by the phone itself when it never started one.
// Each gives the same process.
enum class StartPath { launcher, launcherKilled, noLauncher };

const char* pathName(StartPath path) {
  switch (path) {
    case StartPath::launcher:
      return "from the launcher";
    case StartPath::launcherKilled:
      return "after the launcher was killed";
    case StartPath::noLauncher:
      return "with no launcher";
  }
  return "?";
}

// The phone started for `path`; once it returns, the launcher (if any) is
// what the path says.
std::unique_ptr<HostProcess> phoneFor(StartPath path, const std::string& program,
                                      const std::vector<std::string>& arguments) {
  std::vector<std::string> environment = {"LANG=C"};
  if (path == StartPath::noLauncher) environment.push_back("RAVELWICK_NO_LAUNCHER=1");
  auto host = std::make_unique<HostProcess>(program, arguments, environment);
  if (path == StartPath::launcherKilled) {
    const std::optional<pid_t> launcher = host->waitForChild(/*launcher=*/true);
    EXPECT_TRUE(launcher);
    if (launcher) ::kill(*launcher, SIGKILL);
    // Said once the phone has seen it end: no extension comes from it now.
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (host->errorText(milliseconds(0)).find("extension launcher") != std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_NE(host->errorText(milliseconds(0)).find("extension launcher"), std::string::npos);
  }
  return host;
}

// The socket descriptors `pid` holds.
std::size_t socketsHeld(pid_t pid) {
  std::size_t sockets = 0;
  for (const int descriptor : descriptors(pid)) {
    std::error_code error;
    const std::string target =
        std::filesystem::read_symlink(
            "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor), error)
            .string();
    if (target.rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

TEST(ExtensionLauncherTest, EveryStartPathGivesAnExtensionOnlyItsOwnDescriptors) {
  TestCertificates certificates;
  for (const StartPath path :
       {StartPath::launcher, StartPath::launcherKilled, StartPath::noLauncher}) {
    // Without certificates to trust, and with them: then the launcher holds
    // the sealed memory file of them too, at descriptor 4.
    for (const bool trust : {false, true}) {
      SCOPED_TRACE(std::string(pathName(path)) + (trust ? ", with --ca-file" : ""));
      // A descriptor the phone inherits without close-on-exec.
      const int inherited = ::open("/dev/null", O_RDONLY);
      ASSERT_GE(inherited, 0);
      std::vector<std::string> arguments;
      if (trust) arguments = {"--ca-file", certificates.authorityFile()};
      std::unique_ptr<HostProcess> host = phoneFor(path, RAVELWICK_MISBEHAVING_BINARY, arguments);
      ::close(inherited);
      ASSERT_TRUE(host->writeLine(push("never")));
      const std::optional<pid_t> extension = host->waitForChild();
      ASSERT_TRUE(extension);
      std::vector<pid_t> checked = {*extension};
      if (path == StartPath::launcher) {
        const std::optional<pid_t> launcher = host->waitForChild(/*launcher=*/true);
        ASSERT_TRUE(launcher);
        checked.push_back(*launcher);
        // Standard input, output and error, the one socket each, and the
        // certificates. The launcher holds a pipe of its own while it
        // starts a process (the one started ahead may be on its way), and a
        // file while it prewarms.
        const std::set<int> kept = trust ? std::set<int>{0, 1, 2, 3, 4} : std::set<int>{0, 1, 2, 3};
        EXPECT_EQ(settledDescriptors(*launcher, kept), kept);
        if (trust) {
          EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*launcher) + "/fd/4")
                        .string()
                        .rfind("/memfd:ravelwick-trust-anchors", 0),
                    0u);
        }
      }
      EXPECT_EQ(descriptors(host->pid()).count(inherited), 1u);
      // The extension closes the certificates once it has read them.
      const std::set<int> extensionKeeps = {0, 1, 2, 3};
      EXPECT_EQ(settledDescriptors(*extension, extensionKeeps), extensionKeeps);
      // The phone keeps its own end of each connection only: the
      // extension's end is closed in the phone, and the launcher's socket
      // goes with the launcher.
      const std::size_t phoneSockets = path == StartPath::launcher ? 2 : 1;
      for (int attempt = 0; attempt < 500 && socketsHeld(host->pid()) != phoneSockets; ++attempt) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      EXPECT_EQ(socketsHeld(host->pid()), phoneSockets);
      for (pid_t pid : checked) {
        SCOPED_TRACE(pid);
        const std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
        EXPECT_EQ(std::filesystem::read_symlink(fd + "0"), "/dev/null");
        EXPECT_EQ(std::filesystem::read_symlink(fd + "1"), "/dev/null");
        EXPECT_EQ(std::filesystem::read_symlink(fd + "3").string().rfind("socket:", 0), 0u);
        // A process group of its own (field 5), once it has made it, and a
        // child of the phone (field 4).
        for (int attempt = 0; attempt < 500 && statField(pid, 5) != pid; ++attempt) {
          std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_EQ(statField(pid, 5), pid);
        EXPECT_EQ(statField(pid, 4), host->pid());
      }
      host->closeInput();
      host->signal(SIGTERM);
      EXPECT_EQ(host->waitForExit(), 128 + SIGTERM);
    }
  }
}

TEST(ExtensionLauncherTest, EveryStartPathTrustsTheCertificatesGiven) {
  // The wake server's certificate is signed by the --ca-file authority
  // alone: an extension without the certificates leaves the push as it came.
  TestCertificates certificates;
  WakeServer server(certificates.loopback(), {{"/three", {200, R"({"waiting":3})"}}});
  const JSONValue wake = {
      {"aps", {{"alert", {{"title", "Ravelwick"}, {"body", "B"}}}, {"mutable-content", 1}}},
      {"rvk", "wake"},
      {"o", server.origin("/three")},
      {"d", "device-1"},
      {"r", "receipt-1"}};
  for (const StartPath path :
       {StartPath::launcher, StartPath::launcherKilled, StartPath::noLauncher}) {
    SCOPED_TRACE(pathName(path));
    std::unique_ptr<HostProcess> host =
        phoneFor(path, RAVELWICK_HOST_BINARY, {"--ca-file", certificates.authorityFile()});
    ASSERT_TRUE(host->writeLine(wake.dump()));
    std::optional<std::string> shown = host->readLine(milliseconds(20000));
    ASSERT_TRUE(shown);
    const JSONValue banner = parse(*shown);
    EXPECT_EQ(banner["via"], "extension") << *shown;
    EXPECT_NE(banner["body"], "B") << *shown;
    HostProcess::Result result = host->finish();
    EXPECT_EQ(result.exitStatus, 0);
  }
}

TEST(ExtensionLauncherTest, ThePhoneKilledTakesTheLauncherAndItsExtensionsWithIt) {
  for (const StartPath path :
       {StartPath::launcher, StartPath::launcherKilled, StartPath::noLauncher}) {
    SCOPED_TRACE(pathName(path));
    std::unique_ptr<HostProcess> host = phoneFor(path, RAVELWICK_MISBEHAVING_BINARY, {});
    ASSERT_TRUE(host->writeLine(push("never")));
    const std::optional<pid_t> extension = host->waitForChild();
    ASSERT_TRUE(extension);
    const std::optional<pid_t> launcher =
        path == StartPath::launcher ? host->waitForChild(/*launcher=*/true) : std::nullopt;
    if (path == StartPath::launcher) {
      ASSERT_TRUE(launcher);
    }
    host->signal(SIGKILL);
    EXPECT_EQ(host->waitForExit(), 128 + SIGKILL);
    if (launcher) {
      EXPECT_TRUE(endsWithin(*launcher, milliseconds(5000)));
    }
    EXPECT_TRUE(endsWithin(*extension, milliseconds(5000)));
  }
}

TEST(ExtensionLauncherTest, WhereTheKernelRefusesAChildOfThePhoneExtensionsStartTheSlowerWay) {
  // Under a filter that refuses clone with CLONE_PARENT, the launcher starts
  // extensions through a process between: each is still the phone's child
  // (reparented), in a group of its own, with its own random stream, and
  // the slower way is said once.
  HostProcess host(RAVELWICK_REFUSE_CHILD_OF_PARENT_BINARY,
                   {RAVELWICK_MISBEHAVING_BINARY, "--extension-idle", "0"});
  const std::optional<pid_t> launcher = host.waitForChild(/*launcher=*/true);
  ASSERT_TRUE(launcher);
  std::set<std::string> randoms;
  constexpr int kExtensions = 3;
  for (int index = 0; index < kExtensions; ++index) {
    ASSERT_TRUE(host.writeLine(push("random")));
    std::optional<std::string> line = host.readLine(milliseconds(20000));
    ASSERT_TRUE(line);
    EXPECT_EQ(parse(*line)["via"], "extension") << *line;
    randoms.insert(parse(*line)["body"].get<std::string>());
  }
  EXPECT_EQ(randoms.size(), static_cast<std::size_t>(kExtensions));
  // The one that holds its push, once it leads its group: not what the
  // ones before it left behind for the phone to reap (their groups'
  // watchers).
  ASSERT_TRUE(host.writeLine(push("never")));
  std::vector<pid_t> holding;
  for (int attempt = 0; attempt < 500 && holding.size() != 1; ++attempt) {
    holding = host.extensionProcesses();
    if (holding.size() != 1) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(statField(holding.front(), 4), host.pid());
  // The launcher reaps the middle process of each start.
  EXPECT_TRUE(zombiesReapedWithin(*launcher, milliseconds(5000)));
  host.closeInput();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(), 128 + SIGTERM);
  const std::string errors = host.errorText();
  EXPECT_NE(errors.find("the extension launcher (pid " + std::to_string(*launcher) +
                        ") cannot make extensions the phone's children at once (Operation not "
                        "permitted); they start through a process between from now on"),
            std::string::npos)
      << errors;
  EXPECT_EQ(lineCount(errors), 1u) << errors;
}

TEST(ExtensionLauncherTest, AStartRefusedForWantOfRoomCostsOnlyItsExtension) {
  // Every clone with CLONE_PARENT fails as a process limit makes it fail:
  // each extension is then started by the phone itself, and the launcher
  // keeps asking the kernel for the phone's children at once. Nothing is
  // said: neither the slower way nor a launcher given up.
  HostProcess host(
      RAVELWICK_REFUSE_CHILD_OF_PARENT_BINARY,
      {"--errno", std::to_string(EAGAIN), RAVELWICK_MISBEHAVING_BINARY, "--extension-idle", "0"});
  const std::optional<pid_t> launcher = host.waitForChild(/*launcher=*/true);
  ASSERT_TRUE(launcher);
  for (int index = 0; index < 3; ++index) {
    ASSERT_TRUE(host.writeLine(push()));
    std::optional<std::string> line = host.readLine(milliseconds(20000));
    ASSERT_TRUE(line);
    EXPECT_EQ(parse(*line)["via"], "extension") << *line;
    EXPECT_EQ(parse(*line)["body"], kChanged) << *line;
  }
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
}

// True once `launcher` has done every prewarm step, within 10 s: between
// steps it waits in poll(), and once every step is done it waits for a
// request in recvmsg().
bool prewarmedWithin(pid_t launcher) {
  const std::string waiting = std::to_string(SYS_recvmsg) + " ";
  const std::string syscallFile = "/proc/" + std::to_string(launcher) + "/syscall";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (readAll(syscallFile).rfind(waiting, 0) == 0) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(ExtensionLauncherTest, EveryStartPathGivesEachExtensionItsOwnRandomStreamAndThreadId) {
  // Each push needs a new extension: each ends as soon as it is idle. From
  // the launcher they are copies of one process whose random generator is
  // seeded (its prewarm makes a TLS handshake), and whose first thread had
  // the launcher's thread id.
  for (const StartPath path :
       {StartPath::launcher, StartPath::launcherKilled, StartPath::noLauncher}) {
    SCOPED_TRACE(pathName(path));
    std::unique_ptr<HostProcess> host =
        phoneFor(path, RAVELWICK_MISBEHAVING_BINARY, {"--extension-idle", "0"});
    if (path == StartPath::launcher && !kSanitizerBuild) {
      const std::optional<pid_t> launcher = host->waitForChild(/*launcher=*/true);
      ASSERT_TRUE(launcher);
      ASSERT_TRUE(prewarmedWithin(*launcher)) << "the launcher never finished prewarming";
    }
    std::set<std::string> randoms;
    constexpr int kExtensions = 3;
    for (int index = 0; index < kExtensions; ++index) {
      for (const char* what : {"random", "mainThread"}) {
        ASSERT_TRUE(host->writeLine(push(what)));
        std::optional<std::string> line = host->readLine(milliseconds(20000));
        ASSERT_TRUE(line);
        const JSONValue shown = parse(*line);
        EXPECT_EQ(shown["via"], "extension") << *line;
        const std::string body = shown["body"].get<std::string>();
        if (std::string(what) == "random") {
          EXPECT_EQ(body.size(), 32u) << body;
          randoms.insert(body);
        } else {
          EXPECT_EQ(body, "reachable");
        }
      }
    }
    EXPECT_EQ(randoms.size(), static_cast<std::size_t>(kExtensions));
    HostProcess::Result result = host->finish();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errorText.find("process between"), std::string::npos) << result.errorText;
  }
}

TEST(ExtensionLauncherTest, ALauncherAskedBeforeItPrewarmsPrewarmsOnceItIsQuiet) {
  if (kSanitizerBuild) GTEST_SKIP() << "a sanitizer build's launcher does not prewarm";
  // The push is the phone's input from its start: the launcher is asked for
  // its extension before (or while) it prewarms, leaves the start-up work to
  // that extension, and does it for later ones once no request comes.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  ASSERT_TRUE(host.writeLine(push()));
  std::optional<std::string> shown = host.readLine(milliseconds(20000));
  ASSERT_TRUE(shown);
  EXPECT_EQ(parse(*shown)["via"], "extension") << *shown;
  const std::optional<pid_t> launcher = host.waitForChild(/*launcher=*/true);
  ASSERT_TRUE(launcher);
  EXPECT_TRUE(prewarmedWithin(*launcher)) << "the launcher never prewarmed";
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
}

// The shared objects a process maps, by path.
std::set<std::string> mappedLibraries(pid_t pid) {
  std::istringstream maps(readAll("/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> libraries;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t path = line.find('/');
    if (path != std::string::npos && line.find(".so", path) != std::string::npos) {
      libraries.insert(line.substr(path));
    }
  }
  return libraries;
}

TEST(ExtensionLauncherTest, APolishBannerMapsNoLibraryTheLauncherDidNotBring) {
  if (kSanitizerBuild) GTEST_SKIP() << "a sanitizer build's launcher does not prewarm";
  TestCertificates certificates;
  WakeServer server(certificates.loopback(), {{"/three", {200, R"({"waiting":3})"}}});
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates.authorityFile()},
                   {"LANG=pl_PL.UTF-8"});
  const JSONValue wake = {
      {"aps", {{"alert", {{"title", "Ravelwick"}, {"body", "B"}}}, {"mutable-content", 1}}},
      {"rvk", "wake"},
      {"o", server.origin("/three")},
      {"d", "device-1"},
      {"r", "receipt-1"}};
  // A push that comes while the launcher still prewarms gets an extension
  // that finishes the work itself; this one comes once it is done. Between
  // prewarm steps the launcher waits in poll(); once every step is done it
  // waits for a request in recvmsg(), so that is when its maps are whole
  // (a library it is still loading may be mapped in part).
  const std::optional<pid_t> launcher = host.waitForChild(/*launcher=*/true);
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(prewarmedWithin(*launcher)) << "the launcher never finished prewarming";
  const std::set<std::string> launcherMaps = mappedLibraries(*launcher);
  ASSERT_TRUE(std::any_of(launcherMaps.begin(), launcherMaps.end(), [](const std::string& library) {
    return library.find("libicu") != std::string::npos;
  })) << "the launcher has not loaded ICU";
  ASSERT_TRUE(host.writeLine(wake.dump()));
  std::optional<std::string> shown = host.readLine();
  ASSERT_TRUE(shown);
  const JSONValue banner = parse(*shown);
  EXPECT_EQ(banner["via"], "extension");
  EXPECT_NE(banner["body"], "B");
  const std::optional<pid_t> extension = host.waitForChild();
  ASSERT_TRUE(extension);
  for (const std::string& library : mappedLibraries(*extension)) {
    EXPECT_EQ(launcherMaps.count(library), 1u) << library << " was mapped after the fork";
  }
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
}

}  // namespace
