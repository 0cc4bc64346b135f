// SiblingStart from a forked middle process, as the launcher uses it: the
// process it makes is this test's child, and what it reports of itself
// comes back over pipes.
#include "phone/supervision/SiblingStart.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace {

// What the new process finds of itself.
struct Self {
  pid_t parent = 0;
  pid_t threadId = 0;
  // The word the C library reads the thread's id from, as the kernel was
  // told of it before the start.
  pid_t idWord = 0;
  // Whether the kernel holds the robust mutex list the C library keeps.
  bool robustListRegistered = false;
  // pthread_kill of the first thread from another, which goes by the
  // thread id the C library keeps: 0 when it reaches it.
  int reachedByPthreadKill = -1;
};

// Reads all of `value` from `descriptor`; false at an early end.
template <typename Value>
bool readWhole(int descriptor, Value& value) {
  ssize_t got;
  do {
    got = ::read(descriptor, &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof value);
}

TEST(SiblingStartTest, TheNewProcessIsTheCallersParentsChildWithItsOwnThreadIdAndRobustList) {
  int started[2];
  int found[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(found, O_CLOEXEC), 0);
  const pid_t firstThread = static_cast<pid_t>(::gettid());
  const pthread_t self = ::pthread_self();
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    int error = 0;
    const std::optional<SiblingStart::Thread> thread = SiblingStart::describe(error);
    pid_t sibling = thread ? SiblingStart::start(*thread) : -1;
    if (sibling == 0) {
      Self report;
      report.parent = ::getppid();
      report.threadId = static_cast<pid_t>(::gettid());
      report.idWord = *thread->idWord;
      void* head = nullptr;
      std::size_t length = 0;
      report.robustListRegistered = ::syscall(SYS_get_robust_list, 0, &head, &length) == 0 &&
                                    head != nullptr && head == thread->robustList &&
                                    length == thread->robustListLength;
      std::thread([&] { report.reachedByPthreadKill = ::pthread_kill(self, 0); }).join();
      (void)!::write(found[1], &report, sizeof report);
      ::_exit(0);
    }
    if (sibling < 0) sibling = -(thread ? errno : error);
    (void)!::write(started[1], &sibling, sizeof sibling);
    ::_exit(0);
  }
  ::close(started[1]);
  ::close(found[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  pid_t sibling = 0;
  ASSERT_TRUE(readWhole(started[0], sibling));
  ASSERT_GT(sibling, 0) << "errno " << -sibling;
  Self report;
  const bool reported = readWhole(found[0], report);
  // The middle process has gone; the new process is this one's to reap.
  EXPECT_EQ(::waitpid(sibling, &status, 0), sibling);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(started[0]);
  ::close(found[0]);
  ASSERT_TRUE(reported);
  EXPECT_EQ(report.parent, ::getpid());
  EXPECT_EQ(report.threadId, sibling);
  EXPECT_EQ(report.idWord, sibling) << "the C library keeps its caller's thread id " << firstThread;
  EXPECT_TRUE(report.robustListRegistered);
  EXPECT_EQ(report.reachedByPthreadKill, 0);
}

TEST(SiblingStartTest, ANamespacesFirstProcessIsRefused) {
  // Its parent is outside the namespace: the kernel gives it no sibling.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t first = ::fork();
    if (first == 0) {
      int error = 0;
      const std::optional<SiblingStart::Thread> thread = SiblingStart::describe(error);
      if (!thread) ::_exit(2);
      const pid_t sibling = SiblingStart::start(*thread);
      if (sibling == 0) ::_exit(0);
      ::_exit(::getpid() == 1 && sibling < 0 && errno == EINVAL ? 0 : 1);
    }
    int status = 0;
    if (first < 0 || ::waitpid(first, &status, 0) != first || !WIFEXITED(status)) ::_exit(3);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
