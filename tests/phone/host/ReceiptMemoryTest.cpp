#include "phone/host/ReceiptMemory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ReceiptMemory, NamesWhereAReceiptCameLast) {
  ReceiptMemory memory;
  EXPECT_EQ(memory.seen("r-1", "line 1"), std::nullopt);
  EXPECT_EQ(memory.seen("r-2", "line 2"), std::nullopt);
  EXPECT_EQ(memory.seen("r-1", "line 3"), "line 1");
  EXPECT_EQ(memory.seen("r-1", "push apns-4"), "line 3");
  EXPECT_EQ(memory.seen("R-1", "line 5"), std::nullopt);  // Receipts are compared exactly.
}

// Only the last kRemembered receipts are held: memory stays bounded however
// long the phone runs.
TEST(ReceiptMemory, ForgetsTheOldestPastItsBound) {
  ReceiptMemory memory;
  EXPECT_EQ(memory.seen("first", "line 0"), std::nullopt);
  for (std::size_t index = 1; index < ReceiptMemory::kRemembered; ++index) {
    ASSERT_EQ(memory.seen("r-" + std::to_string(index), "line"), std::nullopt);
  }
  // Still remembered as the window fills; its coming again takes the
  // oldest slot, its own first one.
  EXPECT_EQ(memory.seen("first", "again"), "line 0");
  // A window's worth of other receipts pushes it out.
  for (std::size_t index = 0; index < ReceiptMemory::kRemembered; ++index) {
    ASSERT_NE(memory.seen("s-" + std::to_string(index), "line"), "again");
  }
  EXPECT_EQ(memory.seen("first", "late"), std::nullopt);
}

// A receipt seen again inside the window stays remembered until its last
// coming leaves it.
TEST(ReceiptMemory, KeepsAReceiptWhileItsLatestComingIsHeld) {
  ReceiptMemory memory;
  memory.seen("kept", "line 1");
  for (std::size_t index = 0; index + 2 < ReceiptMemory::kRemembered; ++index) {
    memory.seen("x-" + std::to_string(index), "line");
  }
  memory.seen("kept", "line 2");  // Fills the window; "line 1" is the oldest slot.
  memory.seen("y", "line");       // Pushes the first coming of "kept" out.
  EXPECT_EQ(memory.seen("kept", "line 3"), "line 2");
}

}  // namespace
