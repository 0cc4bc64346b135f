// The phone's extension processes and the rules they run by: which one takes
// new pushes (the current one), the one started ahead of the next push, how
// many run at once, when one ends for idleness, when one that held a push past
// its grace is ended (the hang rule), and when each one's footprint is read
// and found over the limit. It knows which pushes each member holds by id
// only: the rules say which member ends and why, and the caller ends it
// (showing what it held). Used on the host's loop thread alone; members live
// until removeReaped() drops them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>

#include "phone/supervision/ExtensionProcess.h"

class ExtensionPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Extension processes at once: the one that takes new pushes, and one that
  // held a push past its grace and serves what else it holds.
  static constexpr std::size_t kMostExtensions = 2;
  // How often a footprint is read: often enough to catch a climb.
  static constexpr std::chrono::milliseconds kFootprintInterval{20};

  struct Member {
    std::unique_ptr<ExtensionProcess> process;
    // Pushes handed over and not delivered back, shown or not.
    std::unordered_set<std::uint64_t> held;
    // Why the phone ended it (said once it is reaped); empty while it runs.
    std::string endedBecause;
    bool reasonFinal = true;
    bool ended = false;
    // Held a push past its grace: given no new push, ended once it holds
    // none in time.
    bool retired = false;
    bool quiet = false;  // Ended by the phone at the end of its run.
    bool said = false;   // Its end is on standard error.
    std::size_t shownAsSent = 0;
    // Held a push since its footprint was last read: read again at
    // nextFootprintCheck, even should it hold none by then.
    bool footprintDue = false;
    Clock::time_point nextFootprintCheck;
    Clock::time_point idleSince;  // Since when it holds no push.
    // Started ahead of the push it waits for; never idle, never current.
    bool standby = false;
  };
  // Ends `member` for `because` (the phone's own reason).
  using End = std::function<void(Member& member, std::string because)>;

  // `idleAfter`: how long a member that holds no push runs on;
  // `memoryLimitBytes`: the private footprint past which one is ended.
  ExtensionPool(Clock::duration idleAfter, std::size_t memoryLimitBytes)
      : idleAfter_(idleAfter), memoryLimitBytes_(memoryLimitBytes) {}

  ExtensionPool(const ExtensionPool&) = delete;
  ExtensionPool& operator=(const ExtensionPool&) = delete;

  // Running members, and ended ones not yet reaped, oldest first.
  std::list<Member>& members() { return members_; }
  const std::list<Member>& members() const { return members_; }

  // The member that takes new pushes: the current one, or else one started
  // ahead, which becomes current, idle since `now`. Null when neither runs.
  Member* current(Clock::time_point now);
  // `member` takes no new push from now on (it ended or was retired).
  void release(const Member& member) {
    if (current_ == &member) current_ = nullptr;
  }
  // Retired: held a push past its grace (see endHung).
  void retire(Member& member) {
    member.retired = true;
    release(member);
  }
  // Ends the oldest running members until one more may start.
  void makeRoom(const End& end);
  // A process just started, as the current member, idle since `now`.
  Member& addCurrent(std::unique_ptr<ExtensionProcess> process, Clock::time_point now);

  // `member` is handed push `id` at `now`. Its footprint is not read here,
  // on the push's way: one with no read due is read kFootprintInterval
  // later (see checkFootprints). A process started ahead is wanted again
  // after every push handed over.
  void hold(Member& member, std::uint64_t id, Clock::time_point now);

  // Whether to start a process ahead now, once per push handed over: none
  // is current and none started ahead, and one more may run. Taking a true
  // answer uses up the wish, so that a process that dies before it serves
  // (or cannot be started) is not replaced until the next push.
  bool takeStandbyWish();
  void addStandby(std::unique_ptr<ExtensionProcess> process);

  // The idle rule: a member holding no push for idleAfter ends, quietly
  // (a routine end, as on the phone).
  void endIdle(Clock::time_point now, const End& end);
  // The hang rule: a retired member ends once none of the pushes it holds is
  // still in time (`inTime(id)`). One that is slow on a push keeps serving
  // the others.
  void endHung(const std::function<bool(std::uint64_t id)>& inTime, const End& end);
  // The footprint rule: a member that holds pushes is read every
  // kFootprintInterval, and once more after it held its last (so a push
  // shorter than the interval is still followed by a read), and ended once
  // past the memory limit. A member that has held nothing since its last
  // read is not watched (ending it would cost no push). At most one read
  // per member per kFootprintInterval, whatever the rate of pushes.
  void checkFootprints(Clock::time_point now, const End& end);

  // The earliest of `next` and every running member's idle end and due
  // footprint read.
  Clock::time_point nextDeadline(Clock::time_point next) const;

  // Drops the members whose process has been reaped.
  void removeReaped();

 private:
  const Clock::duration idleAfter_;
  const std::size_t memoryLimitBytes_;
  std::list<Member> members_;
  Member* current_ = nullptr;
  // A push has gone to a member since the last start ahead.
  bool standbyWanted_ = false;
};
