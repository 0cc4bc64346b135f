/*
 * A ring of digests keeps arrival order while a map counts the slots holding each, so a repeated
 * receipt outlives its older slot.
 */
#include "phone/host/ReceiptMemory.h"

#include <functional>
#include <utility>

std::optional<std::string> ReceiptMemory::seen(std::string_view receipt, std::string where) {
  const std::size_t digest = std::hash<std::string_view>{}(receipt);
  std::optional<std::string> before;
  // Copied before the eviction below, which may erase this very entry.
  if (const auto found = seen_.find(digest); found != seen_.end()) before = found->second.where;
  if (order_.size() == kRemembered) {
    // Forget the oldest.
    const auto oldest = seen_.find(order_[next_]);
    if (oldest != seen_.end() && --oldest->second.held == 0) seen_.erase(oldest);
    order_[next_] = digest;
  } else {
    order_.push_back(digest);
  }
  // The 4096th receipt wraps this to 0, the oldest slot.
  next_ = (next_ + 1) % kRemembered;
  Seen& entry = seen_[digest];
  entry.where = std::move(where);
  ++entry.held;
  return before;
}
