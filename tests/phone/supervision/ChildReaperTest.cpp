#include "phone/supervision/ChildReaper.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "phone/supervision/ExtensionEntry.h"
#include "phone/supervision/ExtensionLauncher.h"
#include "platform/Foundation/OwnedDescriptor.h"

namespace {

// A child that exits at once with `status`.
pid_t childThatExits(int status) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(status);
  return child;
}

// Waits until `child` has ended, without reaping it.
void awaitEnd(pid_t child) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
}

// True while `child` is still ours to reap: alive, or ended and not reaped.
bool stillOurs(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Every child of this process, of any of its threads.
std::set<pid_t> children() {
  std::set<pid_t> found;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t pid; list >> pid;) found.insert(pid);
  }
  ::closedir(tasks);
  return found;
}

// A child of this process not in `known`, once one appears (up to 10 s).
std::optional<pid_t> newChild(const std::set<pid_t>& known) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    for (const pid_t child : children()) {
      if (known.count(child) == 0) return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// True once `descriptor` is readable, within 10 s.
bool readable(int descriptor) {
  pollfd ready{descriptor, POLLIN, 0};
  return ::poll(&ready, 1, 10000) == 1;
}

// An extension that ends as it starts.
int exitAtOnce(int, char**) { ::_exit(7); }

// A launcher of extensions that exit at once with status 7, and an ended
// child of the test that nobody owns.
struct LauncherAndStray {
  LauncherAndStray() {
    std::string error;
    ExtensionLauncher::Options options;
    options.arguments = {"extension"};
    options.entry = exitAtOnce;
    launcher = ExtensionLauncher::start(std::move(options), error);
    EXPECT_NE(launcher, nullptr) << error;
    stray = childThatExits(0);
    awaitEnd(stray);
  }
  ~LauncherAndStray() {
    launcher.reset();
    for (const pid_t child : children()) ::waitpid(child, nullptr, 0);
  }
  // Asks for an extension: its connection's phone end, kept open.
  ExtensionLauncher::Ticket request() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    connection.reset(ends[0]);
    const std::optional<ExtensionLauncher::Ticket> ticket = launcher->request(ends[1]);
    ::close(ends[1]);
    EXPECT_TRUE(ticket);
    return ticket.value_or(0);
  }

  std::unique_ptr<ExtensionLauncher> launcher;
  pid_t stray = -1;
  OwnedDescriptor connection;
  StrayChildren strays;
};

}  // namespace

TEST(ChildReaperTest, ReapsEndedChildrenExceptThoseItsOwnersWaitFor) {
  const pid_t owned = childThatExits(0);
  const pid_t leftover = childThatExits(0);
  awaitEnd(owned);
  awaitEnd(leftover);

  ChildReaper::reapOthers([&](pid_t child) { return child == owned; });

  EXPECT_FALSE(stillOurs(leftover)) << "an ended child nobody owns is left a zombie";
  ASSERT_TRUE(stillOurs(owned)) << "an owner's child was reaped under it";
  int status = 0;
  EXPECT_EQ(::waitpid(owned, &status, 0), owned);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(ChildReaperTest, LeavesARunningChildRunningAndWaitsForNothing) {
  const pid_t running = ::fork();
  if (running == 0) {
    for (;;) ::pause();
  }
  ChildReaper::reapOthers([](pid_t) { return false; });
  EXPECT_EQ(::kill(running, 0), 0);
  EXPECT_TRUE(stillOurs(running));
  ::kill(running, SIGKILL);
  EXPECT_EQ(::waitpid(running, nullptr, 0), running);
}

TEST(ChildReaperTest, ReapsAChildOfAnyThread) {
  // A child belongs to the thread that forked it, and so does an orphan the
  // kernel hands to a subreaper's thread; that thread stays alive meanwhile.
  std::mutex mutex;
  std::condition_variable changed;
  pid_t child = -1;
  bool done = false;
  std::thread forker([&] {
    const pid_t forked = childThatExits(0);
    std::unique_lock<std::mutex> lock(mutex);
    child = forked;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return child != -1; });
  }
  awaitEnd(child);

  ChildReaper::reapOthers([](pid_t) { return false; });

  EXPECT_FALSE(stillOurs(child)) << "only the calling thread's children were read";
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  forker.join();
  if (stillOurs(child)) ::waitpid(child, nullptr, 0);
}

TEST(ChildReaperTest, AnExtensionEndedBeforeItsPidIsTakenKeepsItsEndForItsMember) {
  // A launcher is forked only from a process of one thread: a thread an
  // earlier test in this process (or a sanitizer) started may remain.
  if (!ExtensionEntry::isSingleThreaded()) GTEST_SKIP() << "this process runs more than one thread";
  LauncherAndStray fixture;
  ASSERT_NE(fixture.launcher, nullptr);
  const ExtensionLauncher::Ticket ticket = fixture.request();
  // The extension ends before the phone has read the launcher's answer.
  const std::optional<pid_t> extension = newChild({fixture.launcher->pid(), fixture.stray});
  ASSERT_TRUE(extension) << "the launcher made no extension";
  awaitEnd(*extension);
  const auto nobodysChild = [](pid_t) { return false; };
  fixture.strays.childEnded();
  EXPECT_FALSE(fixture.strays.due(fixture.launcher.get()));
  fixture.strays.reapIfDue(fixture.launcher.get(), nobodysChild);
  EXPECT_TRUE(stillOurs(*extension)) << "reaped before the launcher named it";
  // Its answer taken but not yet asked for: still nobody's to reap.
  ASSERT_TRUE(readable(fixture.launcher->answerDescriptor()));
  fixture.launcher->takeAnswers();
  fixture.strays.reapIfDue(fixture.launcher.get(), nobodysChild);
  EXPECT_TRUE(stillOurs(*extension)) << "reaped before its member asked for it";
  EXPECT_TRUE(stillOurs(fixture.stray));
  // Named: the owed pass reaps the stray, and leaves the member its end.
  ASSERT_EQ(fixture.launcher->answer(ticket), std::optional<pid_t>(*extension));
  EXPECT_TRUE(fixture.strays.due(fixture.launcher.get()));
  fixture.strays.reapIfDue(fixture.launcher.get(),
                           [&](pid_t child) { return child == *extension; });
  EXPECT_FALSE(stillOurs(fixture.stray)) << "the owed pass never ran";
  EXPECT_FALSE(fixture.strays.due(fixture.launcher.get())) << "a pass ran and is still owed";
  int status = 0;
  ASSERT_EQ(::waitpid(*extension, &status, 0), *extension);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

TEST(ChildReaperTest, ALauncherGivenUpHoldsBackNoPassAndIsLeftToItsOwner) {
  if (!ExtensionEntry::isSingleThreaded()) GTEST_SKIP() << "this process runs more than one thread";
  LauncherAndStray fixture;
  ASSERT_NE(fixture.launcher, nullptr);
  const pid_t launcher = fixture.launcher->pid();
  // A stopped launcher never answers: the pass is owed meanwhile.
  ASSERT_EQ(::kill(launcher, SIGSTOP), 0);
  fixture.request();
  fixture.strays.childEnded();
  fixture.strays.reapIfDue(fixture.launcher.get(), [](pid_t) { return false; });
  EXPECT_TRUE(stillOurs(fixture.stray));
  // Once it has ended the pass reaps the stray, never the launcher, whose
  // owner reaps it and says how it ended.
  ASSERT_EQ(::kill(launcher, SIGKILL), 0);
  ASSERT_TRUE(readable(fixture.launcher->exitDescriptor()));
  fixture.strays.childEnded();
  fixture.launcher->endNow();
  EXPECT_FALSE(fixture.launcher->mayHaveUnnamedChildren()) << "a launcher ended holds requests";
  fixture.strays.reapIfDue(fixture.launcher.get(), [](pid_t) { return false; });
  EXPECT_FALSE(stillOurs(fixture.stray)) << "the owed pass never ran";
  EXPECT_TRUE(stillOurs(launcher)) << "the launcher was reaped as a stray";
}
