#include "platform/Foundation/OwnedDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(OwnedDescriptor, ClosesWhatItHoldsOnceWhenDestroyedResetOrAssigned) {
  int held = openNull();
  ASSERT_GE(held, 0);
  { const OwnedDescriptor owner(held); }
  EXPECT_FALSE(isOpen(held));

  OwnedDescriptor owner(openNull());
  held = owner.get();
  const int next = openNull();
  owner.reset(next);
  EXPECT_FALSE(isOpen(held));
  EXPECT_TRUE(isOpen(next));
  owner = OwnedDescriptor();
  EXPECT_FALSE(isOpen(next));
  EXPECT_FALSE(owner.valid());
  owner.reset();  // Holding nothing: nothing to close.
  EXPECT_EQ(owner.get(), -1);
}

TEST(OwnedDescriptor, MovingHandsOnOwnershipAndReleaseGivesItUp) {
  OwnedDescriptor first(openNull());
  const int held = first.get();
  OwnedDescriptor second(std::move(first));
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): emptied by the move.
  EXPECT_EQ(second.get(), held);
  OwnedDescriptor& same = second;
  second = std::move(same);  // A self-move keeps what is held.
  EXPECT_TRUE(isOpen(held));
  EXPECT_EQ(second.release(), held);
  EXPECT_FALSE(second.valid());
  EXPECT_TRUE(isOpen(held));
  ::close(held);
  EXPECT_FALSE(OwnedDescriptor(-1).valid());
}

}  // namespace
