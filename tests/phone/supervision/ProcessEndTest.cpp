/*
 * Forks real children to check two things: the words made from a wait status, and a descriptor
 * that polls readable once its process has ended. The first test reaps each child and describes
 * its status. The second keeps its child alive with a pipe, so that the test decides when the
 * child ends.
 */
#include "phone/supervision/ProcessEnd.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The status waitpid gives for a child that does `end`.
int statusOf(void (*end)()) {
  const pid_t child = ::fork();
  // `end` must not return: a child that came back would run on as a second copy of the test.
  if (child == 0) end();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ProcessEnd, SaysHowAChildEnded) {
  struct Row {
    void (*end)();
    std::string said;
  };
  const std::vector<Row> rows = {
      {[] { ::_exit(0); }, "exited with status 0"},
      {[] { ::_exit(3); }, "exited with status 3"},
      {[] { ::raise(SIGKILL); }, "was killed by signal 9 (Killed)"},
      {[] {
         ::signal(SIGTERM, SIG_DFL);
         ::raise(SIGTERM);
       },
       "was killed by signal 15 (Terminated)"},
  };
  for (const Row& row : rows) EXPECT_EQ(describeProcessEnd(statusOf(row.end)), row.said);
  // A stopped child's status says neither.
  EXPECT_EQ(describeProcessEnd(0x137f), "ended");
}

TEST(ProcessEnd, TheDescriptorIsReadableOnceTheChildEndsAndNoneOpensForNoProcess) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  // The child drops its own copy of the write end first; while that stayed open, its read would
  // never see the end of the pipe.
  if (child == 0) {
    ::close(hold[1]);
    char byte;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const OwnedDescriptor watched = openProcessDescriptor(child);
  // Saved at once, since close and waitpid may change errno before the message is built.
  const int opening = errno;
  if (!watched.valid()) {
    ::close(hold[1]);  // The child ends by itself.
    ::waitpid(child, nullptr, 0);
    FAIL() << "no descriptor for the child: " << std::strerror(opening);
  }
  pollfd ended{watched.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 0) << "readable while the child runs";
  ::close(hold[1]);  // The child reads the end and exits.
  const bool readable = ::poll(&ended, 1, 10000) == 1;
  if (!readable) ::kill(child, SIGKILL);  // Not left behind by a failure.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(readable) << "not readable after the child ended";

  errno = 0;
  EXPECT_FALSE(openProcessDescriptor(-1).valid());
  EXPECT_NE(errno, 0);
}

}  // namespace
