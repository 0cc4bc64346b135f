// The pool's rules on members without processes: which one is current, when
// one is started ahead, who makes room, and when the idle and hang rules end
// one (the footprint rule reads a real process: NotificationHostTest). Then
// the idle end and the process started ahead from outside, in a phone run as
// a person runs it. Durations bound waits and are never asserted on.
#include "phone/supervision/ExtensionPool.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "phone/cli/SanitizerBuild.h"
#include "tests/support/ExtensionProbes.h"
#include "tests/support/HostProcess.h"

namespace {

using Clock = ExtensionPool::Clock;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);
constexpr auto kIdle = milliseconds(500);

// Records each end the rules ask for, and ends the member as the host does.
struct Ends {
  std::vector<std::pair<const ExtensionPool::Member*, std::string>> asked;
  ExtensionPool::End end() {
    return [this](ExtensionPool::Member& member, std::string because) {
      member.ended = true;
      asked.emplace_back(&member, std::move(because));
    };
  }
};

TEST(ExtensionPoolTest, AProcessStartedAheadBecomesCurrentOnlyWhenNoneIs) {
  ExtensionPool pool(kIdle, 1 << 20);
  EXPECT_EQ(pool.current(kStart), nullptr);
  ExtensionPool::Member& first = pool.addCurrent(nullptr, kStart);
  // No wish for a process ahead before a push has been handed over.
  EXPECT_FALSE(pool.takeStandbyWish());
  pool.hold(first, 1, kStart);
  // The current member takes pushes: no process is started ahead meanwhile.
  EXPECT_FALSE(pool.takeStandbyWish());
  EXPECT_EQ(pool.current(kStart), &first);
  pool.retire(first);
  EXPECT_TRUE(first.retired);
  // Once per push handed over.
  EXPECT_TRUE(pool.takeStandbyWish());
  EXPECT_FALSE(pool.takeStandbyWish());
  pool.addStandby(nullptr);
  ExtensionPool::Member& ahead = pool.members().back();
  EXPECT_TRUE(ahead.standby);
  const Clock::time_point later = kStart + milliseconds(300);
  EXPECT_EQ(pool.current(later), &ahead);
  EXPECT_FALSE(ahead.standby);
  EXPECT_EQ(ahead.idleSince, later);
}

TEST(ExtensionPoolTest, NoProcessIsStartedAheadPastTheBoundOrBesideAnother) {
  struct Row {
    const char* name;
    std::size_t retired;  // Running members, none current.
    bool standbyRunning;
    bool expected;
  };
  const Row rows[] = {
      {"room for one", 1, false, true},
      {"at the bound", ExtensionPool::kMostExtensions, false, false},
      {"one already waits", 0, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExtensionPool pool(kIdle, 1 << 20);
    for (std::size_t index = 0; index < row.retired; ++index) {
      ExtensionPool::Member& member = pool.addCurrent(nullptr, kStart);
      pool.hold(member, index + 1, kStart);
      pool.retire(member);
    }
    if (row.standbyRunning) {
      pool.addStandby(nullptr);
      pool.hold(pool.members().back(), 99, kStart);  // Only to want one.
      pool.members().back().held.clear();
    }
    EXPECT_EQ(pool.takeStandbyWish(), row.expected);
  }
}

TEST(ExtensionPoolTest, TheOldestRunningMemberMakesRoomAtTheBound) {
  ExtensionPool pool(kIdle, 1 << 20);
  Ends ends;
  pool.makeRoom(ends.end());
  EXPECT_TRUE(ends.asked.empty());
  ExtensionPool::Member& gone = pool.addCurrent(nullptr, kStart);
  gone.ended = true;  // Ended, not yet reaped: takes no room.
  ExtensionPool::Member& oldest = pool.addCurrent(nullptr, kStart);
  pool.makeRoom(ends.end());
  EXPECT_TRUE(ends.asked.empty()) << "one running of " << ExtensionPool::kMostExtensions;
  pool.addCurrent(nullptr, kStart);
  pool.makeRoom(ends.end());
  ASSERT_EQ(ends.asked.size(), 1u);
  EXPECT_EQ(ends.asked[0].first, &oldest);
  EXPECT_EQ(ends.asked[0].second, "held a push past its time and was ended to make room");
}

TEST(ExtensionPoolTest, OnlyAMemberHoldingNothingForTheIdleTimeEndsAndQuietly) {
  ExtensionPool pool(kIdle, 1 << 20);
  ExtensionPool::Member& idle = pool.addCurrent(nullptr, kStart);
  ExtensionPool::Member& holding = pool.addCurrent(nullptr, kStart);
  pool.hold(holding, 1, kStart);
  pool.addStandby(nullptr);  // Waits for its push: never idle.
  Ends ends;
  pool.endIdle(kStart + kIdle - milliseconds(1), ends.end());
  EXPECT_TRUE(ends.asked.empty());
  EXPECT_EQ(pool.nextDeadline(Clock::time_point::max()), kStart + ExtensionPool::kFootprintInterval)
      << "the holding member's first footprint read";
  pool.endIdle(kStart + kIdle, ends.end());
  ASSERT_EQ(ends.asked.size(), 1u);
  EXPECT_EQ(ends.asked[0].first, &idle);
  EXPECT_EQ(ends.asked[0].second, "was idle");
  EXPECT_TRUE(idle.quiet);
  EXPECT_FALSE(holding.quiet);
}

TEST(ExtensionPoolTest, TheNextDeadlineIsTheIdleEndOfAMemberHoldingNothing) {
  ExtensionPool pool(kIdle, 1 << 20);
  EXPECT_EQ(pool.nextDeadline(Clock::time_point::max()), Clock::time_point::max());
  pool.addStandby(nullptr);
  EXPECT_EQ(pool.nextDeadline(Clock::time_point::max()), Clock::time_point::max());
  ExtensionPool::Member& member = pool.addCurrent(nullptr, kStart);
  EXPECT_EQ(pool.nextDeadline(Clock::time_point::max()), kStart + kIdle);
  EXPECT_EQ(pool.nextDeadline(kStart), kStart);
  member.ended = true;
  EXPECT_EQ(pool.nextDeadline(Clock::time_point::max()), Clock::time_point::max());
}

TEST(ExtensionPoolTest, TheFootprintIsReadOnItsOwnScheduleNeverAtTheHandOver) {
  constexpr auto kInterval = ExtensionPool::kFootprintInterval;
  constexpr auto kNever = Clock::time_point::max();
  ExtensionPool pool(kIdle, 1 << 20);
  ExtensionPool::Member& member = pool.addCurrent(nullptr, kStart);
  EXPECT_EQ(pool.nextDeadline(kNever), kStart + kIdle) << "a member that held nothing is not read";
  const Clock::time_point handed = kStart + milliseconds(3);
  pool.hold(member, 1, handed);
  EXPECT_EQ(pool.nextDeadline(kNever), handed + kInterval)
      << "read an interval after the hand-over";
  // Delivered, and handed the next push before the read: still one read.
  member.held.clear();
  pool.hold(member, 2, handed + milliseconds(5));
  EXPECT_EQ(pool.nextDeadline(kNever), handed + kInterval)
      << "one read an interval, however many pushes";
  // A push shorter than the interval is followed by its read all the same.
  member.held.clear();
  member.idleSince = handed + milliseconds(6);
  EXPECT_EQ(pool.nextDeadline(kNever), handed + kInterval) << "read after its last push";
}

TEST(ExtensionPoolTest, ARetiredMemberEndsOnceNoPushItHoldsIsInTime) {
  ExtensionPool pool(kIdle, 1 << 20);
  ExtensionPool::Member& slow = pool.addCurrent(nullptr, kStart);
  pool.hold(slow, 1, kStart);
  pool.hold(slow, 2, kStart);
  ExtensionPool::Member& serving = pool.addCurrent(nullptr, kStart);
  pool.hold(serving, 3, kStart);
  std::set<std::uint64_t> inTime = {2, 3};
  const auto isInTime = [&inTime](std::uint64_t id) { return inTime.count(id) != 0; };
  Ends ends;
  pool.endHung(isInTime, ends.end());
  EXPECT_TRUE(ends.asked.empty()) << "no member is retired";
  pool.retire(slow);
  EXPECT_EQ(pool.current(kStart), &serving) << "a retired member is never current again";
  pool.endHung(isInTime, ends.end());
  EXPECT_TRUE(ends.asked.empty()) << "push 2 is still in time";
  inTime = {3};
  pool.endHung(isInTime, ends.end());
  ASSERT_EQ(ends.asked.size(), 1u);
  EXPECT_EQ(ends.asked[0].first, &slow);
  EXPECT_EQ(ends.asked[0].second, "did not deliver in time and was ended");
  EXPECT_FALSE(serving.ended);
}

TEST(ExtensionPoolTest, AnIdleExtensionEndsQuietlyAndTheNextPushGetsANewOne) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--extension-idle", "0.2"});
  ASSERT_TRUE(host.writeLine(push()));
  std::optional<std::string> first = host.readLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(parse(*first)["via"], "extension");
  const std::optional<pid_t> idle = host.waitForChild();
  ASSERT_TRUE(idle);
  EXPECT_TRUE(endsWithin(*idle, milliseconds(5000)));
  ASSERT_TRUE(host.writeLine(push()));
  std::optional<std::string> second = host.readLine();
  ASSERT_TRUE(second);
  EXPECT_EQ(parse(*second)["via"], "extension");
  const std::optional<pid_t> next = host.waitForChild();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *idle);
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
}

// The one extension process `host` runs, once it runs exactly one other
// than `besides`; nothing after 5 s.
std::optional<pid_t> soleExtensionBesides(HostProcess& host, pid_t besides) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const std::vector<pid_t> running = host.extensionProcesses();
    if (running.size() == 1 && running[0] != besides) return running[0];
    std::this_thread::sleep_for(milliseconds(10));
  }
  return std::nullopt;
}

TEST(ExtensionPoolTest, AProcessStartedAheadServesThePushAfterAnIdleEnd) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--extension-idle", "0.2"});
  // Nothing is started before the first wake push: an ordinary alert needs
  // no extension.
  ASSERT_TRUE(host.writeLine(R"({"aps":{"alert":{"body":"Plain"}}})"));
  ASSERT_TRUE(host.readLine());
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(host.extensionProcesses().empty());
  const auto servedBy = [&host]() -> pid_t {
    if (!host.writeLine(push("pid"))) return -1;
    const std::optional<std::string> line = host.readLine();
    if (!line || parse(*line)["via"] != "extension") return -1;
    return static_cast<pid_t>(std::stol(parse(*line)["body"].get<std::string>()));
  };
  const pid_t first = servedBy();
  ASSERT_GT(first, 0);
  // Once it has ended for idleness, one process that has served nothing
  // waits, and the next push goes to it.
  EXPECT_TRUE(endsWithin(first, milliseconds(5000)));
  const std::optional<pid_t> ready = soleExtensionBesides(host, first);
  ASSERT_TRUE(ready);
  // What it prepares while it waits keeps no descriptor but its session's,
  // once started ahead (not in a sanitizer build): libcurl's two wake-up
  // sockets.
  const std::set<int> kept =
      kSanitizerBuild ? std::set<int>{0, 1, 2, 3} : std::set<int>{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(settledDescriptors(*ready, kept), kept);
  for (const int session : {4, 5}) {
    if (kSanitizerBuild) break;
    const std::string link = "/proc/" + std::to_string(*ready) + "/fd/" + std::to_string(session);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(link, error).string().rfind("socket:", 0), 0u) << link;
  }
  EXPECT_EQ(servedBy(), *ready);
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
}

TEST(ExtensionPoolTest, AProcessStartedAheadThatDiesIsReplacedOnlyForTheNextPush) {
  // Every extension process is killed as soon as it is seen. One wake push
  // earns one start ahead: the phone must not start process after process.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--extension-idle", "0"});
  ASSERT_TRUE(host.writeLine(push()));
  ASSERT_TRUE(host.readLine());
  std::set<pid_t> killed;
  for (int round = 0; round < 150; ++round) {
    for (const pid_t extension : host.extensionProcesses()) {
      if (killed.insert(extension).second) ::kill(extension, SIGKILL);
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The one that served, if still seen, and the one started after it.
  EXPECT_LE(killed.size(), 2u);
  // The next push is still served.
  ASSERT_TRUE(host.writeLine(push()));
  const std::optional<std::string> line = host.readLine(milliseconds(10000));
  ASSERT_TRUE(line);
  EXPECT_EQ(parse(*line)["via"], "extension") << *line;
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(ExtensionPoolTest, PushesArrivingAsTheIdleTimeRunsOutAreAllServed) {
  // Gaps of 0 to 90 ms around an idle time of 40 ms: pushes land just
  // before, at and just after each extension's end.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--extension-idle", "0.04"});
  constexpr int kPushes = 60;
  for (int index = 0; index < kPushes; ++index) {
    ASSERT_TRUE(host.writeLine(push()));
    std::this_thread::sleep_for(milliseconds((index * 37) % 91));
  }
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
  std::map<int, int> times;
  for (const std::string& line : result.lines) {
    const JSONValue shown = parse(line);
    EXPECT_EQ(shown["via"], "extension") << line;
    ++times[shown["line"].get<int>()];
  }
  EXPECT_EQ(result.lines.size(), static_cast<std::size_t>(kPushes));
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kPushes));
}

}  // namespace
