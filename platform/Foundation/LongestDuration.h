// The longest wait any timer or deadline of the phone and its platform takes:
// a longer one is taken as this. A year is far beyond any push's life, and
// the steady clock adds it to now without overflowing. A compile-time value,
// the same on every thread.
#pragma once

#include <chrono>

inline constexpr std::chrono::hours kLongestDuration{24 * 365};
