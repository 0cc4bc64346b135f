// Reaps the children of the phone that no part of it waits for. The phone
// is a child subreaper while its extension launcher runs, so it inherits
// every process an extension leaves behind: the watcher of its process
// group, and its own children once it is gone. Each would stay a zombie for
// the phone's life. Used on the host's loop thread alone; pure system
// calls, and nothing waits.
//
// The launcher makes each extension the phone's child before it answers
// with its pid, so an extension may end before any member knows it. Such a
// zombie is not a stray: reaping it would lose how the extension ended, and
// free its pid for another process while its member is about to watch it.
// No pass runs while the launcher may have made a child the phone cannot
// name yet; the pass it owes runs once the launcher has answered (or is
// given up on), which its answer bound makes a matter of seconds at most.
#pragma once

#include <sys/types.h>

#include <functional>

class ExtensionLauncher;

namespace ChildReaper {

// Reaps every child of this process that has ended and that `isOwned`
// refuses; a child it accepts is left for its owner to reap. Waits for
// nothing.
void reapOthers(const std::function<bool(pid_t)>& isOwned);

}  // namespace ChildReaper

// When the phone's stray children are reaped: once a child has ended, at
// the first moment no extension the launcher made can be among them.
class StrayChildren {
 public:
  // A child of the phone has ended (SIGCHLD was seen): a pass is owed.
  void childEnded() { owed_ = true; }
  // Whether the owed pass may run now, with `launcher` (null when there is
  // none) the one that may have made children the phone cannot name yet.
  bool due(const ExtensionLauncher* launcher) const;
  // Runs the owed pass if due: every ended child is reaped but the
  // launcher itself and those `isOwned` accepts. Otherwise it stays owed.
  void reapIfDue(const ExtensionLauncher* launcher, const std::function<bool(pid_t)>& isOwned);

 private:
  bool owed_ = false;
};
