#include "phone/record/DurationHistogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

using std::chrono::milliseconds;

TEST(DurationHistogram, HasNoPercentilesWhenEmpty) {
  const DurationHistogram durations;
  EXPECT_EQ(durations.count(), 0u);
  EXPECT_EQ(durations.percentile(50), 0);
  EXPECT_EQ(durations.max(), 0);
}

// Nearest rank: p50 of 1..10 is the 5th value, p90 the 9th, p99 the 10th.
TEST(DurationHistogram, GivesTheNearestRankExactlyBelowTheExactBound) {
  DurationHistogram durations;
  for (int value = 10; value >= 1; --value) durations.add(milliseconds(value));
  EXPECT_EQ(durations.percentile(50), 5);
  EXPECT_EQ(durations.percentile(90), 9);
  EXPECT_EQ(durations.percentile(99), 10);
  EXPECT_EQ(durations.percentile(100), 10);
  EXPECT_EQ(durations.percentile(0), 1);
  EXPECT_EQ(durations.max(), 10);

  DurationHistogram one;
  one.add(milliseconds(DurationHistogram::kExactMilliseconds - 1));
  EXPECT_EQ(one.percentile(50), DurationHistogram::kExactMilliseconds - 1);
}

// Above the exact bound a value is told within one step of its doubling,
// and never above the largest value added.
TEST(DurationHistogram, StaysWithinAStepAboveTheExactBound) {
  for (const long long value : {1024LL, 1025LL, 1500LL, 65'000LL, 10'000'000LL, 1LL << 40}) {
    DurationHistogram durations;
    durations.add(milliseconds(value));
    durations.add(milliseconds(value + value / 2));
    const long long p50 = durations.percentile(50);
    EXPECT_GE(p50, value) << value;
    EXPECT_LE(p50 - value, value / DurationHistogram::kStepsPerDoubling) << value;
    EXPECT_EQ(durations.percentile(100), value + value / 2) << value;
  }
}

TEST(DurationHistogram, TakesNegativeAndHugeDurations) {
  DurationHistogram durations;
  durations.add(milliseconds(-5));
  durations.add(milliseconds(std::numeric_limits<milliseconds::rep>::max()));
  EXPECT_EQ(durations.count(), 2u);
  EXPECT_EQ(durations.percentile(50), 0);
  EXPECT_EQ(durations.percentile(99), std::numeric_limits<long long>::max());
}

}  // namespace
