#include "bench/ShownLines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "bench/Processes.h"

namespace bench {

std::string wakePush(const std::string& origin, std::size_t index) {
  return R"({"aps":{"alert":{"title":"Ravelwick","body":"Texts are waiting"},"mutable-content":1},)"
         R"("rvk":"wake","o":")" +
         origin + R"(","d":"bench-device","r":"r)" + std::to_string(index) + "\"}";
}

std::size_t ShownLines::awaitMore() {
  const std::size_t before = lines_;
  while (lines_ == before) {
    char buffer[64 * 1024];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail("the host's output ended after " + std::to_string(lines_) + " lines");
    for (ssize_t index = 0; index < got; ++index) {
      if (buffer[index] != '\n') {
        if (current_.size() < 4096) current_.push_back(buffer[index]);
        continue;
      }
      check(current_);
      last_.swap(current_);
      current_.clear();
      ++lines_;
    }
  }
  return lines_;
}

void ShownLines::check(const std::string& line) {
  if (!checked_) return;
  // The rewritten banner in any language opens with the count.
  if (line.find(R"("via":"extension")") == std::string::npos ||
      line.find(R"("body":"3 )") == std::string::npos) {
    fail("a push was not rewritten by the extension: " + line);
  }
  // A push from the endpoint is named by its apns-id, which the caller
  // matches; one from standard input by the number of its input line.
  if (line.compare(0, 11, R"({"apnsId":")") == 0) return;
  constexpr std::string_view kOpening = R"({"line":)";
  if (line.compare(0, kOpening.size(), kOpening) != 0) fail("a line without its number: " + line);
  const std::size_t number = std::strtoul(line.c_str() + kOpening.size(), nullptr, 10);
  if (number >= seen_.size()) seen_.resize(std::max(number + 1, 2 * seen_.size()));
  if (seen_[number]) fail("line " + std::to_string(number) + " was shown twice");
  seen_[number] = true;
}

}  // namespace bench
