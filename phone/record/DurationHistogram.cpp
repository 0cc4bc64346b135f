/*
 * Counts each duration in one bucket and reads percentiles back from the counts. bucketOf maps a
 * value to its bucket when one is added; percentile walks the buckets from the smallest upward and
 * has topOf map the one it stops at back to a value, so a change to either mapping needs the
 * matching change in the other.
 */
#include "phone/record/DurationHistogram.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace {

// Values from kExactMilliseconds = 2^10 up: each doubling is one run of
// kStepsPerDoubling buckets; 2^62 ms is past any duration a clock gives.
constexpr int kExactBits = 10;
constexpr int kStepBits = 6;
constexpr int kLastDoubling = 62;
constexpr std::size_t kBuckets =
    DurationHistogram::kExactMilliseconds +
    (kLastDoubling - kExactBits + 1) * DurationHistogram::kStepsPerDoubling;

static_assert(DurationHistogram::kExactMilliseconds == 1LL << kExactBits);
static_assert(DurationHistogram::kStepsPerDoubling == 1LL << kStepBits);

}  // namespace

DurationHistogram::DurationHistogram() : buckets_(kBuckets, 0) {}

std::size_t DurationHistogram::bucketOf(long long value) {
  if (value < kExactMilliseconds) return static_cast<std::size_t>(value);
  const int doubling = std::bit_width(static_cast<unsigned long long>(value)) - 1;
  // The bits just below the leading one pick the step: 3000 has doubling 11, 3000 >> 5 is 93, and
  // 93 & 63 is step 29, so its bucket is 1024 + 64 + 29 = 1117. topOf(1117) gives (94 << 5) - 1 =
  // 3007.
  const long long step = (value >> (doubling - kStepBits)) & (kStepsPerDoubling - 1);
  return static_cast<std::size_t>(kExactMilliseconds + (doubling - kExactBits) * kStepsPerDoubling +
                                  step);
}

long long DurationHistogram::topOf(std::size_t bucket) {
  if (bucket < static_cast<std::size_t>(kExactMilliseconds)) return static_cast<long long>(bucket);
  const std::size_t above = bucket - kExactMilliseconds;
  const int doubling = kExactBits + static_cast<int>(above / kStepsPerDoubling);
  const long long step = static_cast<long long>(above % kStepsPerDoubling);
  const unsigned long long next = static_cast<unsigned long long>(kStepsPerDoubling + step + 1)
                                  << (doubling - kStepBits);
  // The last bucket's next is 2^63, which fits only the unsigned type.
  return next - 1 > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
             ? std::numeric_limits<long long>::max()
             : static_cast<long long>(next - 1);
}

void DurationHistogram::add(std::chrono::milliseconds duration) {
  const long long value = std::max<long long>(0, duration.count());
  ++buckets_[bucketOf(value)];
  ++count_;
  max_ = std::max(max_, value);
}

long long DurationHistogram::percentile(int percent) const {
  if (count_ == 0) return 0;
  // ceil(percent × count / 100), in whole numbers.
  const std::size_t share = static_cast<std::size_t>(std::clamp(percent, 0, 100));
  // At least 1, or percent 0 would stop at the first bucket even when it is empty. For 50 per cent
  // of 3 durations the rank is 249 / 100 = 2.
  const std::size_t rank = std::max<std::size_t>(1, (share * count_ + 99) / 100);
  std::size_t seen = 0;
  for (std::size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
    seen += buckets_[bucket];
    if (seen >= rank) return std::min(topOf(bucket), max_);
  }
  return max_;
}
