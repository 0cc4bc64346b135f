// Reads the phone's shown lines from its standard output, one whole line at
// a time, and checks each as it comes: shown by the extension with the
// rewritten banner, and (for a push from standard input) its line number
// shown no more than once. Used by one thread; blocking reads; a line that
// fails the check, or output that ends early, ends the bench program (exit
// 1), so that a fast wrong answer is never counted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Wake push `index` (one line of JSON, no newline) reporting to `origin`,
// whose shown line ShownLines accepts: the server there answers that 3 texts
// wait.
std::string wakePush(const std::string& origin, std::size_t index);

class ShownLines {
 public:
  explicit ShownLines(int fd, bool checked = true) : fd_(fd), checked_(checked) {}

  // Blocks until at least one more line has arrived; returns how many lines
  // have arrived in all, or fails at end of output.
  std::size_t awaitMore();

  std::size_t lines() const { return lines_; }
  // The last whole line that arrived (up to its first 4 KiB), without its
  // newline.
  const std::string& last() const { return last_; }

 private:
  void check(const std::string& line);

  int fd_;
  bool checked_;
  std::size_t lines_ = 0;
  std::string current_;
  std::string last_;
  std::vector<bool> seen_;
};

}  // namespace bench
