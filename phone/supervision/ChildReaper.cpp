#include "phone/supervision/ChildReaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "phone/supervision/ExtensionLauncher.h"
#include "platform/Foundation/OwnedDescriptor.h"

namespace {

// Each pid in the text of a /proc children file, to `visit`.
void forEachPid(const std::string& path, const std::function<void(pid_t)>& visit) {
  const OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return;
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(file.get(), chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  const char* cursor = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long pid = std::strtol(cursor, &end, 10);
    if (end == cursor) break;
    if (pid > 0) visit(static_cast<pid_t>(pid));
    cursor = end;
  }
}

}  // namespace

void ChildReaper::reapOthers(const std::function<bool(pid_t)>& isOwned) {
  // An orphan is handed to any live thread of the subreaper: every
  // thread's list is read.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    forEachPid(std::string("/proc/self/task/") + task->d_name + "/children", [&](pid_t child) {
      if (isOwned(child)) return;
      pid_t got;
      do {
        got = ::waitpid(child, nullptr, WNOHANG);
      } while (got < 0 && errno == EINTR);
    });
  }
  ::closedir(tasks);
}

bool StrayChildren::due(const ExtensionLauncher* launcher) const {
  return owed_ && (launcher == nullptr || !launcher->mayHaveUnnamedChildren());
}

void StrayChildren::reapIfDue(const ExtensionLauncher* launcher,
                              const std::function<bool(pid_t)>& isOwned) {
  if (!due(launcher)) return;
  owed_ = false;
  // The launcher is reaped by its owner, which says how it ended.
  const pid_t launcherPid = launcher != nullptr ? launcher->pid() : -1;
  ChildReaper::reapOthers(
      [&](pid_t child) { return (launcherPid > 0 && child == launcherPid) || isOwned(child); });
}
