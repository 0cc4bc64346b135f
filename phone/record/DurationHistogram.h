// Durations in milliseconds, kept as counts in fixed buckets so that their
// percentiles can be told however many there are: exact below
// kExactMilliseconds, within 1/kStepsPerDoubling of the value above it. Its
// memory is fixed at construction. A plain value, used from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

class DurationHistogram {
 public:
  static constexpr long long kExactMilliseconds = 1024;
  static constexpr long long kStepsPerDoubling = 64;

  DurationHistogram();

  // A negative duration counts as 0.
  void add(std::chrono::milliseconds duration);

  std::size_t count() const { return count_; }
  long long max() const { return max_; }
  // The nearest-rank percentile: the least value that at least `percent`
  // (0 to 100) per cent of the durations do not exceed, as its bucket's top
  // and never above the largest. 0 when there are none.
  long long percentile(int percent) const;

 private:
  static std::size_t bucketOf(long long value);
  static long long topOf(std::size_t bucket);

  std::vector<std::size_t> buckets_;
  std::size_t count_ = 0;
  long long max_ = 0;
};
