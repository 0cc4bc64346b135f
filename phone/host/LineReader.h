// Splits the phone's input into lines without ever holding more than one
// bounded line and one read's worth of bytes: a longer line is skipped to its
// end and reported as such. Reading and splitting are separate steps, so the
// phone's loop reads only when poll says input is there and only as fast as
// it can take pushes. Used by one thread.
#pragma once

#include <cstddef>
#include <string>

class LineReader {
 public:
  LineReader(int descriptor, std::size_t maximumLineBytes)
      : descriptor_(descriptor), maximumLineBytes_(maximumLineBytes) {}

  enum class Next { line, needInput, end };
  // The next line from what has been read, without its newline; an
  // unterminated last line counts once input has ended. `overlong` says the
  // line was longer than the bound (and `line` is then empty).
  Next next(std::string& line, bool& overlong);

  // Reads once whatever has arrived. Call only when `next` asked for input
  // and the descriptor is readable; input left non-blocking by whoever
  // started us then simply has nothing yet.
  void fill();

  int descriptor() const { return descriptor_; }
  // errno of a failed read; 0 when input ended normally or has not.
  int error() const { return error_; }

 private:
  // Hands over the line read so far and starts the next.
  Next takeLine(std::string& line, bool& overlong);

  const int descriptor_;
  const std::size_t maximumLineBytes_;
  char buffer_[64 * 1024];
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  std::string partial_;  // The line being read, up to the bound.
  bool partialOverlong_ = false;
  bool sawBytes_ = false;  // Bytes of a line not yet ended by a newline.
  bool ended_ = false;
  int error_ = 0;
};
