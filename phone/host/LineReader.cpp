/*
 * Turns raw reads into lines. next() consumes the buffer and, once it is drained, asks for input;
 * the caller then runs fill() and tries again. A line split across reads gathers in partial_, so
 * each read may overwrite the buffer.
 */
#include "phone/host/LineReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

LineReader::Next LineReader::next(std::string& line, bool& overlong) {
  while (position_ < filled_) {
    const char* start = buffer_ + position_;
    const void* newline = std::memchr(start, '\n', filled_ - position_);
    const std::size_t length =
        newline ? static_cast<const char*>(newline) - start : filled_ - position_;
    if (!partialOverlong_) {
      // With a bound of 10, 8 bytes kept and 3 more make 11: the kept bytes are dropped and the
      // rest only skipped.
      if (partial_.size() + length > maximumLineBytes_) {
        partialOverlong_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
      } else {
        partial_.append(start, length);
      }
    }
    position_ += length;
    sawBytes_ = true;
    if (newline == nullptr) break;
    ++position_;
    return takeLine(line, overlong);
  }
  if (!ended_) return Next::needInput;
  // An empty partial_ could not tell this, as an overlong last line leaves it empty too.
  if (!sawBytes_) return Next::end;
  return takeLine(line, overlong);  // The unterminated last line.
}

LineReader::Next LineReader::takeLine(std::string& line, bool& overlong) {
  line.swap(partial_);
  partial_.clear();
  overlong = partialOverlong_;
  partialOverlong_ = false;
  sawBytes_ = false;
  return Next::line;
}

void LineReader::fill() {
  if (ended_ || position_ < filled_) return;
  position_ = 0;
  filled_ = 0;
  for (;;) {
    const ssize_t got = ::read(descriptor_, buffer_, sizeof buffer_);
    if (got > 0) {
      filled_ = static_cast<std::size_t>(got);
      return;
    }
    if (got < 0 && errno == EINTR) continue;
    // Not an end: ended_ stays false, so next() asks for input again.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0) error_ = errno;
    ended_ = true;  // Not read again: a terminal would want a second end.
    return;
  }
}
