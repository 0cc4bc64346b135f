// The receipts ("r") of the last kRemembered wake pushes the phone showed,
// each with where it came ("line 3", "push <apns-id>"), so that a receipt a
// wake server sends again can be named. Memory stays bounded however long the
// phone runs: the oldest receipt is forgotten as a new one comes, and a
// receipt is kept as a digest, not as its text. Used from one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ReceiptMemory {
 public:
  static constexpr std::size_t kRemembered = 4096;

  // Where `receipt` came last among the receipts remembered, or nothing;
  // then remembers it as come at `where`.
  std::optional<std::string> seen(std::string_view receipt, std::string where);

 private:
  struct Seen {
    std::string where;     // Where it came last.
    std::size_t held = 0;  // How many slots of `order_` hold its digest.
  };
  std::unordered_map<std::size_t, Seen> seen_;
  // The digests in the order they came; slot `next_` is the oldest once full.
  std::vector<std::size_t> order_;
  std::size_t next_ = 0;
};
