/*
 * Keeps the list of extension processes and decides which one takes pushes, when a spare is wanted
 * and which must end. A member enters as current or as standby, and a standby is promoted when no
 * current one is set. The passes over the list skip ended members, which stay in it until their
 * process is reaped. Ending itself is left to the caller's `end`.
 */
#include "phone/supervision/ExtensionPool.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

namespace {

std::string mebibytes(std::size_t bytes) {
  char text[32];
  // Divides by 1048576, so 1572864 bytes read "1.5 MiB".
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

ExtensionPool::Member* ExtensionPool::current(Clock::time_point now) {
  if (current_ != nullptr) return current_;
  for (Member& member : members_) {
    if (!member.standby || member.ended) continue;
    member.standby = false;
    // Idle time counts from promotion, not from the start of the standby.
    member.idleSince = now;
    current_ = &member;
    return current_;
  }
  return nullptr;
}

void ExtensionPool::makeRoom(const End& end) {
  // Every other running member held a push past its grace; the oldest makes
  // room (its pushes still in time are shown as sent). As every push has the
  // same time, an old process's pushes all end before a newer one's first
  // can pass its grace: this only guards the bound.
  std::size_t running = 0;
  for (const Member& member : members_) running += member.ended ? 0 : 1;
  for (Member& member : members_) {
    // Stops one below the limit, so the process about to be added fits: at a limit of 2 with 2
    // running, the oldest is ended.
    if (running < kMostExtensions) break;
    if (member.ended) continue;
    end(member, "held a push past its time and was ended to make room");
    --running;
  }
}

ExtensionPool::Member& ExtensionPool::addCurrent(std::unique_ptr<ExtensionProcess> process,
                                                 Clock::time_point now) {
  Member& member = members_.emplace_back();
  member.process = std::move(process);
  member.idleSince = now;
  current_ = &member;
  return member;
}

void ExtensionPool::hold(Member& member, std::uint64_t id, Clock::time_point now) {
  standbyWanted_ = true;
  // A check already due keeps its time, or a steady flow of pushes would put it off forever.
  if (!member.footprintDue) {
    member.footprintDue = true;
    member.nextFootprintCheck = now + kFootprintInterval;
  }
  member.held.insert(id);
}

bool ExtensionPool::takeStandbyWish() {
  if (current_ != nullptr || !standbyWanted_) return false;
  std::size_t running = 0;
  for (const Member& member : members_) {
    if (member.ended) continue;
    if (member.standby) return false;
    ++running;
  }
  if (running >= kMostExtensions) return false;
  // The wish is used up only when granted; a refusal above leaves it for a later call.
  standbyWanted_ = false;
  return true;
}

void ExtensionPool::addStandby(std::unique_ptr<ExtensionProcess> process) {
  Member& member = members_.emplace_back();
  member.process = std::move(process);
  member.standby = true;
}

void ExtensionPool::endIdle(Clock::time_point now, const End& end) {
  for (Member& member : members_) {
    if (!member.ended && !member.standby && member.held.empty() &&
        now - member.idleSince >= idleAfter_) {
      // Set before `end` runs, so that the callback already sees it.
      member.quiet = true;
      end(member, "was idle");
    }
  }
}

void ExtensionPool::endHung(const std::function<bool(std::uint64_t id)>& inTime, const End& end) {
  for (Member& member : members_) {
    if (member.ended || !member.retired) continue;
    // One push still in time spares the process. With nothing held this is true as well, so an
    // empty retired member is ended too.
    if (std::none_of(member.held.begin(), member.held.end(), inTime)) {
      end(member, "did not deliver in time and was ended");
    }
  }
}

void ExtensionPool::checkFootprints(Clock::time_point now, const End& end) {
  for (Member& member : members_) {
    if (member.ended || !member.footprintDue || member.nextFootprintCheck > now) continue;
    member.nextFootprintCheck = now + kFootprintInterval;
    // Checks repeat while pushes are held; the first one after the last push has gone is the final
    // one.
    member.footprintDue = !member.held.empty();
    const std::optional<std::size_t> footprint = member.process->privateFootprint();
    if (footprint && *footprint > memoryLimitBytes_) {
      end(member, "used " + mebibytes(*footprint) + ", over the " + mebibytes(memoryLimitBytes_) +
                      " memory limit, and was ended");
    }
  }
}

ExtensionPool::Clock::time_point ExtensionPool::nextDeadline(Clock::time_point next) const {
  for (const Member& member : members_) {
    if (member.ended || member.standby) continue;
    // Only idle and footprint times are weighed here; the time limits of held pushes must already
    // be in `next`.
    if (member.held.empty()) next = std::min(next, member.idleSince + idleAfter_);
    if (member.footprintDue) next = std::min(next, member.nextFootprintCheck);
  }
  return next;
}

void ExtensionPool::removeReaped() {
  // Destroys the member, so no pointer to it, current_ included, may be used afterwards.
  members_.remove_if([](const Member& member) { return member.process->reaped(); });
}
