// Longer than most test files: the misbehaviour table and the host's
// guarantees share one test extension and its helpers; each block below is
// one promise of the host (shown once, the window, the ends of an extension).
//
// The phone's host with a test extension that misbehaves on command (see
// tests/support/MisbehavingExtension.cpp): end to end through that program,
// which is the phone when a test starts it, and in process where the test
// needs durations a person cannot set. Durations bound waits and are never
// asserted on.

#include "phone/cli/SanitizerBuild.h"
#include "phone/host/NotificationHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "phone/host/PushPayload.h"
#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/LongestDuration.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"
#include "tests/support/HostProcess.h"
#include "tests/support/ProcessStatus.h"

namespace {

using std::chrono::milliseconds;

constexpr char kChanged[] = "changed by the extension";
// A sanitizer's runtime needs room of its own in the extension's memory.
constexpr const char* kMemoryLimitMiB = kSanitizerBuild ? "200" : "24";
constexpr int kLeakMiB = kSanitizerBuild ? 256 : 64;
constexpr char kGrowLimitMiB[] = "200";
constexpr long kGrowLimitKiB = 200 * 1024;
constexpr char kOriginal[] = "Original";

std::string push(const std::string& misbehave = "", const JSONValue& extra = JSONValue::object()) {
  JSONValue payload = {{"aps", {{"alert", {{"body", kOriginal}}}, {"mutable-content", 1}}}};
  if (!misbehave.empty()) payload["misbehave"] = misbehave;
  for (const auto& [key, value] : extra.items()) payload[key] = value;
  return payload.dump();
}

// Standard error holds exactly one line, holding `words`; with no words, it
// stays empty.
void expectOneErrorLineSaying(const std::string& errorText, const char* words) {
  if (words == nullptr) {
    EXPECT_EQ(errorText, "");
    return;
  }
  EXPECT_NE(errorText.find(words), std::string::npos) << errorText;
  EXPECT_EQ(std::count(errorText.begin(), errorText.end(), '\n'), 1) << errorText;
}

JSONValue parse(const std::string& line) {
  std::optional<JSONValue> parsed = JSONSerialization::JSONObjectWithData(line);
  return parsed ? *parsed : JSONValue();
}

TEST(NotificationHostTest, EveryMisbehaviourCostsOnlyItsOwnPushAndTheNextGoesToANewProcess) {
  struct Row {
    std::string misbehave;
    JSONValue extra;
    const char* via;
    const char* body;
    const char* inError;  // nullptr: standard error stays empty.
    const char* memoryLimitMiB = kMemoryLimitMiB;
    const char* expireAfter = "0.3";
    std::vector<std::string> arguments = {};
  };
  const std::string har = ::testing::TempDir() + "/broken-record.har";
  // The rows that grow have time enough to, under any load: what ends them
  // must be the ceiling (or, below it, their delivery), never their time.
  constexpr const char* kGrowingTime = "5";
  const std::vector<Row> rows = {
      {"", {}, "extension", kChanged, nullptr},
      {"crash", {}, "host", kOriginal, "killed by signal 11 (Segmentation fault); 1 push shown"},
      {"abort", {}, "host", kOriginal, "killed by signal 6 (Aborted); 1 push shown"},
      {"exit", {}, "host", kOriginal, "exited with status 3; 1 push shown"},
      {"leak",
       {{"leakMiB", kLeakMiB}},
       "host",
       kOriginal,
       "memory limit, and was ended; 1 push",
       kMemoryLimitMiB,
       kGrowingTime},
      {"hang", {}, "host", kOriginal, "did not deliver in time and was ended; 0 pushes"},
      {"never", {}, "host", kOriginal, "did not deliver in time and was ended; 0 pushes"},
      {"onWarning", {}, "extension", kChanged, nullptr},
      // Delivered a moment after the warning: the grace is there for it.
      {"afterWarning", {{"delayMs", 20}}, "extension", kChanged, nullptr},
      // Delivered long after the grace: shown as sent, the late one dropped.
      {"afterWarning", {{"delayMs", 3000}}, "host", kOriginal, "did not deliver in time"},
      // A delivery for a push the process does not hold is a broken protocol.
      {"twice", {}, "extension", kChanged, "delivered a push it was not holding; 0 pushes"},
      {"foreign", {}, "host", kOriginal, "delivered a push it was not holding; 1 push shown"},
      {"flood", {}, "host", kOriginal, "delivered a push it was not holding; 1 push shown"},
      {"garbage", {}, "host", kOriginal, "sent a message the phone cannot read; 1 push shown"},
      {"oversized",
       {},
       "host",
       kOriginal,
       "sent a message longer than the phone accepts; 1 push shown"},
      // Broken where only the archive reads it: refused whether or not the
      // record is read whole.
      {"brokenRecord", {}, "host", kOriginal, "sent a message the phone cannot read; 1 push shown"},
      {"brokenRecord",
       {},
       "host",
       kOriginal,
       "sent a message the phone cannot read; 1 push shown",
       kMemoryLimitMiB,
       "0.3",
       {"--har", har}},
      // The footprint counted as the phone promises: RssAnon + RssShmem, in
      // KiB of 1024 bytes, against --memory-limit in MiB. 1% below the limit
      // is kept; 1% above it, in private or in shared pages, is not. Each
      // delivers a while after its warning, however long it took to grow.
      {"grow",
       {{"toKiB", kGrowLimitKiB * 99 / 100}, {"delayMs", 200}},
       "extension",
       kChanged,
       nullptr,
       kGrowLimitMiB,
       kGrowingTime},
      {"grow",
       {{"toKiB", kGrowLimitKiB * 101 / 100}, {"delayMs", 200}},
       "host",
       kOriginal,
       "memory limit, and was",
       kGrowLimitMiB,
       kGrowingTime},
      {"grow",
       {{"toKiB", kGrowLimitKiB * 101 / 100}, {"shared", true}, {"delayMs", 200}},
       "host",
       kOriginal,
       "memory limit, and was",
       kGrowLimitMiB,
       kGrowingTime},
  };
  // Every row is a host of its own, all running at once.
  std::vector<std::unique_ptr<HostProcess>> hosts;
  for (const Row& row : rows) {
    std::vector<std::string> arguments{"--expire-after", row.expireAfter, "--memory-limit",
                                       row.memoryLimitMiB};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    hosts.push_back(std::make_unique<HostProcess>(RAVELWICK_MISBEHAVING_BINARY, arguments));
    ASSERT_TRUE(hosts.back()->writeLine(push(row.misbehave, row.extra)));
  }
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    HostProcess& host = *hosts[index];
    SCOPED_TRACE("misbehave: " + (row.misbehave.empty() ? "nothing" : row.misbehave) + " " +
                 row.extra.dump() + (row.arguments.empty() ? "" : " " + row.arguments[0]));
    std::optional<std::string> first = host.readLine(milliseconds(10000));
    ASSERT_TRUE(first);
    const JSONValue shown = parse(*first);
    EXPECT_EQ(shown["line"], 1);
    EXPECT_EQ(shown["via"], row.via);
    EXPECT_EQ(shown["body"], row.body);
    // The next push is served by a process that works.
    ASSERT_TRUE(host.writeLine(push()));
    HostProcess::Result result = host.finish(milliseconds(10000));
    ASSERT_EQ(result.lines.size(), 1u) << result.errorText;
    const JSONValue next = parse(result.lines[0]);
    EXPECT_EQ(next["line"], 2);
    EXPECT_EQ(next["via"], "extension");
    EXPECT_EQ(next["body"], kChanged);
    EXPECT_EQ(result.exitStatus, 0);
    expectOneErrorLineSaying(result.errorText, row.inError);
  }
}

TEST(NotificationHostTest, AnExtensionKilledFromOutsideHasEveryPushItHeldShownAtOnce) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});  // 30 s for each push.
  for (int index = 0; index < 10; ++index) ASSERT_TRUE(host.writeLine(push("never")));
  const std::optional<pid_t> extension = host.waitForChild();
  ASSERT_TRUE(extension);
  // The phone hands each push over as soon as it has read it and has the
  // process: well within a second, however busy the machine.
  ASSERT_TRUE(host.waitForInputRead());
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_EQ(::kill(*extension, SIGKILL), 0);

  std::map<int, int> shown;  // line -> times
  for (int index = 0; index < 10; ++index) {
    std::optional<std::string> line = host.readLine(milliseconds(10000));
    ASSERT_TRUE(line) << "only " << index << " shown";
    const JSONValue pushShown = parse(*line);
    EXPECT_EQ(pushShown["via"], "host");
    EXPECT_EQ(pushShown["body"], kOriginal);
    ++shown[pushShown["line"].get<int>()];
  }
  EXPECT_EQ(shown.size(), 10u);
  ASSERT_TRUE(host.writeLine(push()));
  HostProcess::Result result = host.finish();
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(parse(result.lines[0])["via"], "extension");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.errorText.find("killed by signal 9 (Killed); 10 pushes shown as sent"),
            std::string::npos)
      << result.errorText;
}

TEST(NotificationHostTest, AMemoryLimitBelowWhatTheExtensionNeedsStillShowsEveryPushOnce) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--memory-limit", "1"});
  for (int index = 0; index < 20; ++index) ASSERT_TRUE(host.writeLine(push()));
  HostProcess::Result result = host.finish();
  ASSERT_EQ(result.exitStatus, 0) << result.errorText;
  std::map<int, int> shown;
  for (const std::string& line : result.lines) ++shown[parse(line)["line"].get<int>()];
  EXPECT_EQ(shown.size(), 20u);
  for (const auto& [line, times] : shown) EXPECT_EQ(times, 1) << "line " << line;
  EXPECT_EQ(result.lines.size(), 20u);
}

TEST(NotificationHostTest, AnExtensionPastTheLimitIsEndedEvenOnceItHasDeliveredItsPush) {
  // The footprint is read on its own schedule, not as the push is handed
  // over: a push delivered before the first read is followed by one all the
  // same, and it ends the process (well before its idle time).
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--memory-limit", "1"});
  ASSERT_TRUE(host.writeLine(push()));
  ASSERT_TRUE(host.readLine());
  std::string errorText;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    errorText = host.errorText();
    if (errorText.find("memory limit, and was ended") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  expectOneErrorLineSaying(errorText, "over the 1.0 MiB memory limit, and was ended");
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(NotificationHostTest, OrdinaryPushesPastTheWindowAreAllShownWhileInputStaysOpen) {
  // Each line goes out at once from the loop's own thread, with no wake-up
  // to say so: the room it frees is used for the lines already read in,
  // without waiting for more input (none comes) or any other event.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  constexpr int kPushes = 200;  // Over three windows' worth.
  std::string lines;
  for (int index = 0; index < kPushes; ++index) {
    lines += std::string(R"({"aps":{"alert":"x"}})") + '\n';
  }
  ASSERT_TRUE(host.write(lines));
  for (int index = 0; index < kPushes; ++index) {
    ASSERT_TRUE(host.readLine()) << "only " << index << " shown";
  }
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
}

TEST(NotificationHostTest, APausedReaderPausesInputNotTheExtensionsWork) {
  // Each push is delivered 50 ms after it arrives; the reader looks away for
  // longer than a push's whole time (its 2 s and the 1 s grace). Lines wait
  // for the reader, outcomes do not: every push is shown as the extension
  // delivered it. The time is ample for 50 ms under any load, so a push
  // shown as sent means the loop stopped serving the extension.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--expire-after", "2"});
  host.pauseOutput(true);
  const std::string padding(400, 'x');
  std::thread writer([&] {
    for (int index = 0; index < 300; ++index) {
      if (!host.writeLine(push("later", {{"delayMs", 50}, {"padding", padding}}),
                          milliseconds(20000))) {
        return;
      }
    }
    host.closeInput();
  });
  std::this_thread::sleep_for(milliseconds(4000));
  host.pauseOutput(false);
  writer.join();
  HostProcess::Result result = host.finish(milliseconds(30000));
  EXPECT_EQ(result.exitStatus, 0) << result.errorText;
  ASSERT_EQ(result.lines.size(), 300u);
  for (const std::string& line : result.lines) {
    const JSONValue shown = parse(line);
    EXPECT_EQ(shown["via"], "extension") << line.substr(0, 80);
  }
}

// The lines of `result`, parsed, by input line; fails the test when a line
// is shown more than once.
std::map<int, JSONValue> byLine(const std::vector<std::string>& lines) {
  std::map<int, JSONValue> shown;
  for (const std::string& line : lines) {
    const JSONValue parsed = parse(line);
    const int number = parsed["line"].get<int>();
    EXPECT_TRUE(shown.emplace(number, parsed).second) << "line " << number << " shown twice";
  }
  return shown;
}

// True once process `pid` (not necessarily a child) has ended, within `timeout`.
bool endsWithin(int processDescriptor, milliseconds timeout) {
  pollfd ended{processDescriptor, POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
}

int openProcess(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

TEST(NotificationHostTest,
     AFullConnectionWaitsAndAnExtensionThatCrashesBehindItIsSaidToHaveCrashed) {
  // The first push holds the extension's main thread, so the next 63, each
  // as large as the push service delivers and made of numbers that grow
  // when written again, fill its connection and wait in the phone's outbox.
  struct Row {
    const char* then;
    const char* via;
    const char* inError;  // nullptr: standard error stays empty.
  };
  const Row rows[] = {
      {"", "extension", nullptr},
      // Its connection's end is seen first, by a failed send; how it ended
      // is what standard error says.
      {"crash", "host", "was killed by signal 11 (Segmentation fault); 64 pushes shown as sent"},
  };
  // Written as text: a JSON writer would write each number long already.
  std::string large = push();
  large.pop_back();
  large += R"(,"n":[1e14)";
  while (large.size() + 7 <= PushPayload::kMaximumDeliveredBytes) large += ",1e14";
  large += "]}";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("then: ") + row.then);
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
    ASSERT_TRUE(host.writeLine(push("slow", {{"delayMs", 1000}, {"then", row.then}})));
    for (int index = 0; index < 63; ++index) {
      ASSERT_TRUE(host.writeLine(large));
    }
    HostProcess::Result result = host.finish(milliseconds(20000));
    EXPECT_EQ(result.exitStatus, 0);
    const std::map<int, JSONValue> shown = byLine(result.lines);
    EXPECT_EQ(shown.size(), 64u);
    for (const auto& [line, pushShown] : shown) EXPECT_EQ(pushShown["via"], row.via) << line;
    expectOneErrorLineSaying(result.errorText, row.inError);
  }
}

TEST(NotificationHostTest, TheLargestPushThePhoneAcceptsIsRewrittenBesideHeldPushes) {
  // Numbers that grow most when written again, in a sound, which the
  // content carries beside the user info: the longest message a line can
  // become.
  const std::string head = R"({"aps":{"alert":{"body":"Original"},"mutable-content":1,)"
                           R"("sound":{"name":"ping","n":[)";
  const std::string tail = "]}}}";
  std::string numbers;
  while (head.size() + numbers.size() + tail.size() + 5 <= PushPayload::kMaximumDeliveredBytes) {
    numbers += numbers.empty() ? "1e14" : ",1e14";
  }
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  for (int index = 0; index < 3; ++index) {
    ASSERT_TRUE(host.writeLine(push("later", {{"delayMs", 500}})));
  }
  ASSERT_TRUE(host.writeLine(head + numbers + tail));
  HostProcess::Result result = host.finish(milliseconds(20000));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
  const std::map<int, JSONValue> shown = byLine(result.lines);
  EXPECT_EQ(shown.size(), 4u);
  for (const auto& [line, pushShown] : shown) {
    EXPECT_EQ(pushShown["via"], "extension") << line;
    EXPECT_EQ(pushShown["body"], kChanged) << line;
  }
}

TEST(NotificationHostTest, AProcessPastItsGraceOnOnePushStillServesTheOneInTime) {
  // Line 1 is never delivered; line 2, handed over a second later, is
  // delivered after line 1's grace and within its own. The process takes
  // no new push once line 1 is past its grace, delivers line 2 and ends.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--expire-after", "1"});
  ASSERT_TRUE(host.writeLine(push("never")));
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_TRUE(host.writeLine(push("later", {{"delayMs", 1500}})));
  HostProcess::Result result = host.finish(milliseconds(20000));
  EXPECT_EQ(result.exitStatus, 0);
  std::map<int, JSONValue> shown = byLine(result.lines);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["via"], "host");
  EXPECT_EQ(shown[2]["via"], "extension");
  EXPECT_NE(result.errorText.find("did not deliver in time and was ended; 0 pushes shown as sent"),
            std::string::npos)
      << result.errorText;
}

TEST(NotificationHostTest, AHungProcessHoldsNoLaterPushes) {
  // One push hangs the extension's main thread; pushes keep coming, one
  // every 100 ms. Once the hung push is past its grace, later pushes go to
  // a new process and are rewritten; never more than two run at once.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--expire-after", "0.3"});
  ASSERT_TRUE(host.writeLine(push("hang")));
  constexpr int kLater = 40;
  std::size_t mostProcesses = 0;
  for (int index = 0; index < kLater; ++index) {
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(host.writeLine(push()));
    mostProcesses = std::max(mostProcesses, host.extensionProcesses().size());
  }
  HostProcess::Result result = host.finish(milliseconds(20000));
  EXPECT_EQ(result.exitStatus, 0);
  std::map<int, JSONValue> shown = byLine(result.lines);
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kLater + 1));
  EXPECT_EQ(shown[1]["via"], "host");
  // Those handed over well after the hung one's grace (1.3 s) are rewritten.
  for (int line = kLater + 1 - 15; line <= kLater + 1; ++line) {
    EXPECT_EQ(shown[line]["via"], "extension") << "line " << line;
  }
  EXPECT_LE(mostProcesses, 2u);
}

TEST(NotificationHostTest, AFloodOfForeignDeliveriesEndsTheFlooderAndTheHostStaysResponsive) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  ASSERT_TRUE(host.writeLine(push("flood")));
  ASSERT_TRUE(host.writeLine(push("never")));
  // The flooder is ended at its first foreign delivery; a host stuck taking
  // its deliveries would never say so.
  constexpr std::string_view kEnded = "delivered a push it was not holding";
  for (int attempt = 0; attempt < 1000 && host.errorText().find(kEnded) == std::string::npos;
       ++attempt) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_NE(host.errorText().find(kEnded), std::string::npos) << host.errorText();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(milliseconds(10000)), 128 + SIGTERM);
  const std::map<int, JSONValue> shown = byLine(host.readRemainingLines(milliseconds(5000)));
  EXPECT_EQ(shown.size(), 2u);
}

TEST(NotificationHostTest, AnExtensionAndItsChildrenLeaveWithThePhone) {
  // However the phone ends: by a signal it handles, or killed outright (no
  // code of the phone's runs then).
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(std::string("phone ended by ") + ::sigabbrev_np(signal));
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
    ASSERT_TRUE(host.writeLine(push("fork")));
    const std::optional<std::string> first = host.readLine(milliseconds(10000));
    ASSERT_TRUE(first);
    const pid_t grandchild =
        static_cast<pid_t>(std::stol(parse(*first)["body"].get<std::string>()));
    const std::optional<pid_t> extension = host.waitForChild();
    ASSERT_TRUE(extension);
    // Its own process group: a terminal's signals to the phone's group
    // never reach it.
    EXPECT_EQ(::getpgid(*extension), *extension);
    EXPECT_NE(::getpgid(*extension), ::getpgid(host.pid()));
    const int extensionProcess = openProcess(*extension);
    const int grandchildProcess = openProcess(grandchild);
    ASSERT_GE(extensionProcess, 0);
    ASSERT_GE(grandchildProcess, 0);
    // Its main thread is then stuck: nothing of its own ends it.
    ASSERT_TRUE(host.writeLine(push("hang")));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(endsWithin(grandchildProcess, milliseconds(0)));
    host.signal(signal);
    EXPECT_TRUE(host.waitForExit(milliseconds(10000)));
    EXPECT_TRUE(endsWithin(extensionProcess, milliseconds(10000)));
    EXPECT_TRUE(endsWithin(grandchildProcess, milliseconds(10000)));
    // Whatever the outcome, nothing of the test is left running.
    for (const int process : {extensionProcess, grandchildProcess}) {
      ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
      ::close(process);
    }
  }
}

TEST(NotificationHostTest, AnExtensionThatIgnoresItsConnectionsEndIsKilledAtTheEnd) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  ASSERT_TRUE(host.writeLine(push("stuck")));
  const std::optional<pid_t> extension = host.waitForChild();
  ASSERT_TRUE(extension);
  const int extensionProcess = openProcess(*extension);
  ASSERT_GE(extensionProcess, 0);
  HostProcess::Result result = host.finish(milliseconds(10000));
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(parse(result.lines[0])["via"], "extension");
  EXPECT_TRUE(endsWithin(extensionProcess, milliseconds(0)));
  ::close(extensionProcess);
}

// A descriptor the phone inherits without close-on-exec, opened for a test
// and closed with it.
class InheritedDescriptor {
 public:
  // Above the descriptors an extension keeps (its connection, the
  // certificates), whatever the test process has open.
  InheritedDescriptor() {
    const int opened = ::open("/dev/null", O_RDONLY);
    descriptor_ = opened >= 0 ? ::fcntl(opened, F_DUPFD, 10) : -1;
    if (opened >= 0) ::close(opened);
  }
  ~InheritedDescriptor() { ::close(descriptor_); }
  int get() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

TEST(NotificationHostTest, TheExtensionStartedByForkHasNoDescriptorThePhoneInherited) {
  // The phone is single-threaded when it starts its first extension, which
  // it then forks (in a build without a sanitizer's threads).
  InheritedDescriptor inherited;
  ASSERT_GE(inherited.get(), 0);
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  const std::string inPhone =
      "/proc/" + std::to_string(host.pid()) + "/fd/" + std::to_string(inherited.get());
  EXPECT_EQ(::access(inPhone.c_str(), F_OK), 0) << "the phone did not inherit it";
  ASSERT_TRUE(host.writeLine(push("descriptor", {{"fd", inherited.get()}})));
  HostProcess::Result result = host.finish(milliseconds(10000));
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(parse(result.lines[0])["body"], "closed");
}

// --- In process --------------------------------------------------------------

// Runs a host on pipes in a thread of its own: feeds `lines`, collects what it
// shows, returns its exit status.
struct InProcessRun {
  int exitStatus = -1;
  std::vector<JSONValue> shown;
};

// Every `pauseEvery` lines, the feeder waits a millisecond, so that pushes
// keep arriving while earlier ones run out of time; the reader starts reading
// `readerLate` after the start, so that shown lines wait to be written.
InProcessRun runInProcess(NotificationHost::Options options, const std::vector<std::string>& lines,
                          std::size_t pauseEvery = 0, milliseconds readerLate = milliseconds(0)) {
  int input[2], output[2];
  EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
  InProcessRun run;
  std::thread host([&] {
    NotificationHost notificationHost(std::move(options), input[0], output[1]);
    run.exitStatus = notificationHost.run();
    ::close(output[1]);
  });
  std::thread feeder([&] {
    for (std::size_t index = 0; index < lines.size(); ++index) {
      if (pauseEvery != 0 && index % pauseEvery == 0) std::this_thread::sleep_for(milliseconds(1));
      const std::string text = lines[index] + "\n";
      if (::write(input[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
    }
    ::close(input[1]);
  });
  std::this_thread::sleep_for(readerLate);
  std::string text;
  char buffer[64 * 1024];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  feeder.join();
  host.join();
  ::close(input[0]);
  ::close(output[0]);
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) run.shown.push_back(parse(line));
  return run;
}

NotificationHost::Options testOptions() {
  NotificationHost::Options options;
  options.extension.executable = RAVELWICK_MISBEHAVING_BINARY;
  return options;
}

TEST(NotificationHostInProcessTest, ADeliveryRacingTheFallbackNeverShowsAPushTwice) {
  // Almost no time and no grace: the fallback comes right after the warning,
  // and the extension delivers at the warning or a moment after it, so the
  // two are in flight together. Pushes keep arriving, so the extension always
  // holds some still in their time and is not ended as hung; the reader
  // comes late, so pushes the phone has shown still wait to be written when
  // their deliveries arrive.
  NotificationHost::Options options = testOptions();
  options.expireAfter = NotificationHost::Duration(0.005);
  options.grace = NotificationHost::Duration(0);
  constexpr int kPushes = 2000;
  std::vector<std::string> lines;
  for (int index = 0; index < kPushes; ++index) {
    lines.push_back(index % 2 == 0 ? push("onWarning")
                                   : push("afterWarning", {{"delayMs", index % 3}}));
  }
  InProcessRun run =
      runInProcess(std::move(options), lines, /*pauseEvery=*/4, /*readerLate=*/milliseconds(300));
  EXPECT_EQ(run.exitStatus, 0);
  std::map<int, int> times;
  for (const JSONValue& shown : run.shown) ++times[shown["line"].get<int>()];
  EXPECT_EQ(run.shown.size(), static_cast<std::size_t>(kPushes));
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kPushes));
  for (const auto& [line, count] : times) ASSERT_EQ(count, 1) << "line " << line;
}

TEST(NotificationHostInProcessTest, TheExtensionStartedBySpawnHasNoDescriptorThePhoneInherited) {
  // A phone of several threads starts its extension with posix_spawn.
  InheritedDescriptor inherited;
  ASSERT_GE(inherited.get(), 0);
  InProcessRun run = runInProcess(testOptions(), {push("descriptor", {{"fd", inherited.get()}})});
  ASSERT_EQ(run.shown.size(), 1u);
  EXPECT_EQ(run.shown[0]["via"], "extension");
  EXPECT_EQ(run.shown[0]["body"], "closed");
}

TEST(NotificationHostInProcessTest, APushNoMessageCanCarryIsThatPushsProblemAlone) {
  // Offered pushes skip the input line's bound: one whose content no message
  // can carry, or that is longer than the connection the system granted
  // carries, is shown as sent with one line, and the extension and the
  // pushes beside it go on.
  struct Row {
    const char* name;
    int socketBuffer;
    std::size_t padding;
  };
  const Row rows[] = {
      {"longer than any message", ExtensionProcess::kSocketBuffer,
       ExtensionConnection::kMaximumMessageBytes},
      // The kernel grants twice what is asked: 32 KiB carries 31 KiB.
      {"longer than a connection of 16 KiB", 16 * 1024, 40 * 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int output[2], stop[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    NotificationHost::Options options = testOptions();
    options.extension.socketBuffer = row.socketBuffer;
    NotificationHost host(std::move(options), /*input=*/-1, output[1], stop[0]);
    int exitStatus = -1;
    testing::internal::CaptureStderr();
    std::thread loop([&] { exitStatus = host.run(); });
    const JSONValue ordinary = parse(push("later", {{"delayMs", 300}}));
    JSONValue huge = parse(push());
    huge["padding"] = std::string(row.padding, 'x');
    EXPECT_TRUE(host.offer("before", ordinary));
    EXPECT_TRUE(host.offer("huge", huge));
    EXPECT_TRUE(host.offer("after", ordinary));
    std::map<std::string, std::string> via;
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < 3) {
      char buffer[64 * 1024];
      const ssize_t got = ::read(output[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    // Stops the host as a SIGTERM through a signalfd would.
    signalfd_siginfo terminate{};
    terminate.ssi_signo = SIGTERM;
    ASSERT_EQ(::write(stop[1], &terminate, sizeof terminate),
              static_cast<ssize_t>(sizeof terminate));
    loop.join();
    const std::string errorText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exitStatus, 128 + SIGTERM);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const JSONValue shown = parse(line);
      via[shown["apnsId"].get<std::string>()] = shown["via"].get<std::string>();
    }
    EXPECT_EQ(via, (std::map<std::string, std::string>{
                       {"before", "extension"}, {"huge", "host"}, {"after", "extension"}}));
    EXPECT_NE(errorText.find("huge is too large for the extension's connection; shown as sent"),
              std::string::npos)
        << errorText;
    EXPECT_EQ(std::count(errorText.begin(), errorText.end(), '\n'), 1) << errorText;
    for (const int descriptor : {output[0], output[1], stop[0], stop[1]}) ::close(descriptor);
  }
}

TEST(NotificationHostInProcessTest, APushShownAsItsExtensionEndsSaysTheEndStandardErrorSays) {
  // Each extension exits as it starts (started by spawn, it runs the test
  // program's main). The host's clock is slow, so that the extension is
  // most often gone before the next push is handed to it: that push finds
  // its connection gone (a failed send); others see it close. Either way
  // the pushes and standard error tell the same end, the one the process had.
  ::setenv("RAVELWICK_TEST_EXIT_AT_START", "4", 1);
  NotificationHost::Options options = testOptions();
  options.clock = [] {
    std::this_thread::sleep_for(milliseconds(20));
    return std::chrono::steady_clock::now();
  };
  testing::internal::CaptureStderr();
  InProcessRun run = runInProcess(std::move(options), std::vector<std::string>(20, push()));
  const std::string errorText = testing::internal::GetCapturedStderr();
  ::unsetenv("RAVELWICK_TEST_EXIT_AT_START");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.shown.size(), 20u);
  for (const JSONValue& shown : run.shown) {
    EXPECT_EQ(shown["why"]["detail"], "the extension process exited with status 4") << shown;
  }
  std::istringstream lines(errorText);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(") exited with status 4; "), std::string::npos) << line;
  }
}

TEST(NotificationHostInProcessTest, AnExtensionThatCannotStartCostsNoPush) {
  NotificationHost::Options options = testOptions();
  options.extension.executable = "/nonexistent/extension";
  const std::string ordinary = R"({"aps":{"alert":"plain"}})";
  InProcessRun run = runInProcess(std::move(options), {push(), ordinary, push()});
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_EQ(run.shown.size(), 3u);
  for (const JSONValue& shown : run.shown) EXPECT_EQ(shown["via"], "host");
}

TEST(NotificationHostInProcessTest, OrdinaryPushesDoNotWaitBehindAFullWindow) {
  // The window is full of pushes the extension never delivers; an ordinary
  // push behind them is still shown long before their time runs out.
  NotificationHost::Options options = testOptions();
  options.window = 4;
  options.expireAfter = NotificationHost::Duration(1);
  options.grace = NotificationHost::Duration(0);
  std::vector<std::string> lines(4, push("never"));
  lines.push_back(push("never"));  // Waits for room.
  lines.push_back(R"({"aps":{"alert":"plain"}})");
  InProcessRun run = runInProcess(std::move(options), lines);
  ASSERT_EQ(run.shown.size(), 6u);
  // Shown first, before any of the held pushes' fallbacks.
  EXPECT_EQ(run.shown[0]["line"], 6);
  EXPECT_EQ(run.shown[0]["via"], "host");
}

TEST(NotificationHostInProcessTest, ASourceServedOnTheLoopIsTakenAtOnceAndPolledUntilItEnds) {
  // The source's descriptor stays readable (its byte is never read): the
  // loop serves it once, takes its push before `serve` returns, and polls
  // it no more once it has ended. A later offer from another thread still
  // comes the usual way.
  int output[2], stop[2], source[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(source, O_CLOEXEC), 0);
  ASSERT_EQ(::write(source[1], "x", 1), 1);
  const JSONValue ordinary = parse(R"({"aps":{"alert":"plain"}})");
  NotificationHost host(testOptions(), /*input=*/-1, output[1], stop[0]);
  std::atomic<int> served{0};
  std::atomic<bool> shownBeforeOfferReturned{false};
  // Nothing reads the output until the source has looked at it.
  std::promise<void> looked;
  host.serveOnLoop(source[0], [&] {
    EXPECT_TRUE(host.offer("at once", ordinary));
    pollfd shown{output[0], POLLIN, 0};
    shownBeforeOfferReturned.store(::poll(&shown, 1, 0) == 1);
    if (++served == 1) looked.set_value();
    return false;
  });
  int exitStatus = -1;
  std::thread loop([&] { exitStatus = host.run(); });
  EXPECT_EQ(looked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string text;
  const auto readLines = [&](std::size_t lines) {
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
      char buffer[4096];
      const ssize_t got = ::read(output[0], buffer, sizeof buffer);
      if (got <= 0) return;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  };
  readLines(1);
  EXPECT_TRUE(host.offer("later", ordinary));
  readLines(2);
  signalfd_siginfo terminate{};
  terminate.ssi_signo = SIGTERM;
  ASSERT_EQ(::write(stop[1], &terminate, sizeof terminate), static_cast<ssize_t>(sizeof terminate));
  loop.join();
  EXPECT_EQ(exitStatus, 128 + SIGTERM);
  EXPECT_EQ(served.load(), 1);
  EXPECT_TRUE(shownBeforeOfferReturned.load());
  EXPECT_NE(text.find(R"("apnsId":"at once")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("apnsId":"later")"), std::string::npos) << text;
  for (const int descriptor : {output[0], output[1], stop[0], stop[1], source[0], source[1]}) {
    ::close(descriptor);
  }
}

TEST(NotificationHostInProcessTest, ASourceIsNotServedOnceAStopSignalHasCome) {
  // Both are readable before the loop's first wait: the stop comes first,
  // and the source, which would offer a push then, is left alone.
  int output[2], stop[2], source[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(source, O_CLOEXEC), 0);
  ASSERT_EQ(::write(source[1], "x", 1), 1);
  signalfd_siginfo terminate{};
  terminate.ssi_signo = SIGTERM;
  ASSERT_EQ(::write(stop[1], &terminate, sizeof terminate), static_cast<ssize_t>(sizeof terminate));
  NotificationHost host(testOptions(), /*input=*/-1, output[1], stop[0]);
  int served = 0;
  host.serveOnLoop(source[0], [&] {
    ++served;
    return true;
  });
  EXPECT_EQ(host.run(), 128 + SIGTERM);
  EXPECT_EQ(served, 0);
  for (const int descriptor : {output[0], output[1], stop[0], stop[1], source[0], source[1]}) {
    ::close(descriptor);
  }
}

// --- Timers, bounds and the runtime's services -------------------------------

// A host on pipes in a thread of its own, fed and read line by line, whose
// clock the test can move ahead of the steady clock. Destroying it stops the
// host as a stop signal would, reads what it shows on the way out and joins.
class LiveHost {
 public:
  explicit LiveHost(NotificationHost::Options options) {
    EXPECT_EQ(::pipe2(input_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    options.clock = [this] { return std::chrono::steady_clock::now() + ahead_.load(); };
    thread_ = std::thread([this, options = std::move(options)]() mutable {
      NotificationHost host(std::move(options), input_[0], output_[1], stop_[0]);
      host.run();
      ::close(output_[1]);
    });
  }
  ~LiveHost() {
    // What a signalfd would hand over for SIGTERM.
    signalfd_siginfo signal{};
    signal.ssi_signo = SIGTERM;
    EXPECT_EQ(::write(stop_[1], &signal, sizeof signal), static_cast<ssize_t>(sizeof signal));
    while (readLine(milliseconds(20000))) {
    }
    thread_.join();
    for (int descriptor : {input_[0], input_[1], output_[0], stop_[0], stop_[1]}) {
      ::close(descriptor);
    }
  }

  void writeLine(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Moves the host's clock on by `by`, and wakes the host with a blank line
  // (which it skips) so that it looks at the time.
  void advance(std::chrono::steady_clock::duration by) {
    ahead_ = ahead_.load() + by;
    writeLine("");
  }

  // The next shown push; nothing when none came within `timeout`.
  std::optional<JSONValue> readLine(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const std::size_t newline = buffer_.find('\n'); newline != std::string::npos) {
        const JSONValue shown = parse(buffer_.substr(0, newline));
        buffer_.erase(0, newline + 1);
        return shown;
      }
      const auto left =
          std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{output_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char bytes[16 * 1024];
      const ssize_t got = ::read(output_[0], bytes, sizeof bytes);
      if (got <= 0) return std::nullopt;
      buffer_.append(bytes, static_cast<std::size_t>(got));
    }
  }

 private:
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::atomic<std::chrono::steady_clock::duration> ahead_{};
  std::string buffer_;
  std::thread thread_;
};

TEST(NotificationHostTimerTest, TheGraceAfterTheWarningIsTheGraceNotAnotherExpiry) {
  // A long expiry and the usual second of grace: once the expiry has passed,
  // the push is shown as sent a second later, on the host's own wake-up.
  NotificationHost::Options options = testOptions();
  options.expireAfter = std::chrono::hours(1);
  LiveHost host(std::move(options));
  host.writeLine(push("never"));
  // Handed over in order: once the second is back, the first is with the
  // extension and its time runs.
  host.writeLine(push());
  std::optional<JSONValue> delivered = host.readLine(milliseconds(10000));
  ASSERT_TRUE(delivered);
  EXPECT_EQ((*delivered)["line"], 2);
  host.advance(std::chrono::hours(1));
  std::optional<JSONValue> fallback = host.readLine(milliseconds(15000));
  ASSERT_TRUE(fallback) << "not shown in the grace after the warning";
  EXPECT_EQ((*fallback)["line"], 1);
  EXPECT_EQ((*fallback)["via"], "host");
  EXPECT_EQ((*fallback)["body"], kOriginal);
}

TEST(NotificationHostTimerTest, AFootprintPastTheLimitIsCaughtWhileThePushHasTimeLeft) {
  // Nothing else would wake the host for a year: the footprint check wakes
  // it by itself.
  NotificationHost::Options options = testOptions();
  options.expireAfter = kLongestDuration;
  options.memoryLimitBytes = static_cast<std::size_t>(std::stoul(kMemoryLimitMiB)) << 20;
  LiveHost host(std::move(options));
  host.writeLine(push("leak", {{"leakMiB", kLeakMiB}}));
  std::optional<JSONValue> shown = host.readLine(milliseconds(20000));
  ASSERT_TRUE(shown) << "the leak was not caught";
  EXPECT_EQ((*shown)["via"], "host");
  EXPECT_EQ((*shown)["body"], kOriginal);
}

TEST(NotificationHostBoundsTest, AWakePushBehindAFullWindowWaitsForRoom) {
  // The window's worth of pushes the extension never delivers, then one it
  // delivers at once: that one reaches the extension only once the others'
  // time is up and one of them has been shown as sent.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--expire-after", "0.3"});
  constexpr int kWindow = 64;
  std::string lines;
  for (int index = 0; index < kWindow; ++index) lines += push("never") + "\n";
  ASSERT_TRUE(host.write(lines + push() + "\n"));
  HostProcess::Result result = host.finish(milliseconds(30000));
  EXPECT_EQ(result.exitStatus, 0) << result.errorText;
  ASSERT_EQ(result.lines.size(), static_cast<std::size_t>(kWindow + 1));
  const JSONValue first = parse(result.lines.front());
  EXPECT_NE(first["line"], kWindow + 1) << "handed over with the window full";
  EXPECT_EQ(first["via"], "host");
  std::map<int, std::string> via;
  for (const std::string& line : result.lines) via[parse(line)["line"]] = parse(line)["via"];
  EXPECT_EQ(via.size(), static_cast<std::size_t>(kWindow + 1));
  EXPECT_EQ(via[kWindow + 1], "extension");
}

// User and system CPU time `pid` has used, in clock ticks.
long cpuTicks(pid_t pid) {
  const std::string text = ProcessStatus::readEntry(pid, "stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  // The fields after the command's closing parenthesis; utime and stime are
  // the 12th and 13th of them.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int index = 1; index <= 13 && fields >> field; ++index) {
    if (index >= 12) ticks += std::stol(field);
  }
  return ticks;
}

TEST(NotificationHostBoundsTest, AHostWithNoRoomLeavesWaitingInputAlone) {
  // The window and the room behind it are full of pushes the extension holds
  // for their whole time; more lines wait unread in the pipe. The host sleeps
  // until something changes rather than polling input it cannot take.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});  // 30 s for each push.
  std::string lines;
  for (int index = 0; index < 2 * 64 + 2; ++index) lines += push("never") + "\n";
  ASSERT_TRUE(host.write(lines));
  ASSERT_TRUE(host.waitForInputRead());
  ASSERT_TRUE(host.write(lines));
  const long before = cpuTicks(host.pid());
  std::this_thread::sleep_for(milliseconds(2000));
  const long used = cpuTicks(host.pid()) - before;
  // A busy loop would use the whole two seconds; a sleeping host almost none.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << used << " ticks in 2 s";
  host.signal(SIGTERM);
  host.readRemainingLines();
  EXPECT_EQ(host.waitForExit(), 128 + SIGTERM);
}

}  // namespace
