#include "phone/supervision/ChildReaper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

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
