// What the phone makes of a push's wake members ("rvk", "o", "d", "r") for
// the developer who sent it, by the documented rules of a wake push: each
// member that is missing or wrong and why, and what about "o" works but
// sends the report somewhere other than intended. It only describes the
// push; whether it is a wake push is the extension's own decision. Pure
// functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"

namespace WakeMembers {

// The path the report goes to, after "o".
inline constexpr const char* kSeenPath = "/api/v1/wake/seen";
// A member's value is quoted up to this many bytes.
inline constexpr std::size_t kQuotedBytes = 120;

// Each member that keeps `userInfo` from being a wake push, as a clause
// ("\"rvk\" is \"Wake\", not exactly \"wake\" (letter case counts)"); empty
// when all four are as a wake push needs them.
std::vector<std::string> faults(const JSONValue& userInfo);

// True when `userInfo` carries none of the four members: an ordinary push.
bool carriesNone(const JSONValue& userInfo);

// Something about "o" the report still goes out with, but not to the route
// the developer meant.
struct OriginCaution {
  enum class Kind { trailingSlash, query, fragment };
  Kind kind;
  std::string detail;  // A clause that names the URL the report goes to.
};
// For an "o" that is a text; empty otherwise.
std::vector<OriginCaution> originCautions(const JSONValue& userInfo);

// The receipt "r" when it is a text that is not empty.
std::optional<std::string> receipt(const JSONValue& userInfo);

}  // namespace WakeMembers
