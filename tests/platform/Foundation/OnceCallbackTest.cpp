#include "platform/Foundation/OnceCallback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(OnceCallback, RunsOnceAndIsEmptyAfterwards) {
  int runs = 0;
  OnceCallback<int(int)> callback = [&runs](int value) { return ++runs + value; };
  ASSERT_TRUE(callback);
  EXPECT_EQ(std::move(callback)(10), 11);
  EXPECT_FALSE(callback);  // NOLINT(bugprone-use-after-move): consumption is the contract.
  EXPECT_EQ(runs, 1);
}

TEST(OnceCallback, TakesMoveOnlyCapturesAndArguments) {
  auto owned = std::make_unique<std::string>("kept");
  OnceCallback<std::string(std::unique_ptr<int>)> callback =
      [owned = std::move(owned)](std::unique_ptr<int> number) {
        return *owned + std::to_string(*number);
      };
  OnceCallback<std::string(std::unique_ptr<int>)> moved = std::move(callback);
  EXPECT_FALSE(callback);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(std::move(moved)(std::make_unique<int>(7)), "kept7");
}

TEST(OnceCallback, CapturesDieWhenTheCallReturnsOrWhenDroppedUnrun) {
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> watched = witness;
  {
    OnceCallback<void()> dropped = [keep = witness] {};
    witness.reset();
    EXPECT_FALSE(watched.expired());
  }
  EXPECT_TRUE(watched.expired());

  witness = std::make_shared<int>(0);
  watched = witness;
  OnceCallback<void()> run = [keep = std::move(witness)] {};
  std::move(run)();
  EXPECT_TRUE(watched.expired());
}

TEST(OnceCallback, IsEmptyWhileItRuns) {
  OnceCallback<void()> callback;
  bool emptyInside = false;
  callback = [&callback, &emptyInside] { emptyInside = !callback; };
  std::move(callback)();
  EXPECT_TRUE(emptyInside);
}

}  // namespace
