// Reaps the children of the phone that no part of it waits for. The phone
// is a child subreaper while its extension launcher runs, so it inherits
// every process an extension leaves behind: the watcher of its process
// group, and its own children once it is gone. Each would stay a zombie for
// the phone's life. Called on the host's loop thread whenever a child of the
// phone has ended; pure system calls.
#pragma once

#include <sys/types.h>

#include <functional>

namespace ChildReaper {

// Reaps every child of this process that has ended and that `isOwned`
// refuses; a child it accepts is left for its owner to reap. Waits for
// nothing.
void reapOthers(const std::function<bool(pid_t)>& isOwned);

}  // namespace ChildReaper
