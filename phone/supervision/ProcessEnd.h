// What the phone says of one of its children: a descriptor that watches it,
// and how it ended, in the words standard error and the shown lines use.
// Pure functions of their arguments, safe on any thread.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/Foundation/OwnedDescriptor.h"

// How long, in milliseconds, the phone gives a child it has seen closing (or
// has killed) to become reapable: a process closes its descriptors a moment
// before its end can be waited for.
inline constexpr int kProcessEndingMs = 100;

// A pidfd for `pid`, readable once the process has ended; holds nothing
// (with errno set) when none can be opened.
inline OwnedDescriptor openProcessDescriptor(pid_t pid) {
  return OwnedDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// "exited with status 3", "was killed by signal 9 (Killed)", or "ended" for
// a status that says neither, from a status waitpid gave.
inline std::string describeProcessEnd(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    const char* name = ::sigdescr_np(signal);
    return "was killed by signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
  }
  return "ended";
}
