// The line reader at the end of its input: a read that fails ends input as
// an end does, but keeps the read's errno, so the phone can tell a person's
// mistake (standard input from a directory) from input that simply ended.

#include "phone/host/LineReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Every line `reader` hands over until input ends; bounded in rounds.
std::vector<std::string> readAll(LineReader& reader) {
  std::vector<std::string> lines;
  std::string line;
  bool overlong = false;
  for (int round = 0; round < 100; ++round) {
    switch (reader.next(line, overlong)) {
      case LineReader::Next::line:
        lines.push_back(line);
        break;
      case LineReader::Next::needInput:
        reader.fill();
        break;
      case LineReader::Next::end:
        return lines;
    }
  }
  ADD_FAILURE() << "input never ended";
  return lines;
}

// A pipe holding `text`, its writing end closed.
int pipeWith(const std::string& text) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  if (::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  ::close(ends[1]);
  return ends[0];
}

TEST(LineReaderTest, AFailedReadEndsInputWithItsErrorAnEndWithNone) {
  struct Row {
    const char* name;
    int descriptor;
    std::vector<std::string> lines;
    int error;
  };
  const Row rows[] = {
      {"a directory", ::open("/", O_RDONLY | O_CLOEXEC), {}, EISDIR},
      {"a pipe that ends", pipeWith("one\ntwo"), {"one", "two"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_GE(row.descriptor, 0);
    LineReader reader(row.descriptor, 100);
    EXPECT_EQ(readAll(reader), row.lines);
    EXPECT_EQ(reader.error(), row.error);
    ::close(row.descriptor);
  }
}

TEST(LineReaderTest, NonBlockingInputWithNothingYetIsNotItsEnd) {
  // Standard input left non-blocking and shared with another reader: poll
  // said readable, the other reader took the bytes, and the read finds
  // nothing. That is no end: the lines written later are read.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  LineReader reader(ends[0], 100);
  reader.fill();
  std::string line;
  bool overlong = false;
  EXPECT_EQ(reader.next(line, overlong), LineReader::Next::needInput);
  EXPECT_EQ(reader.error(), 0);
  const std::string text = "one\ntwo";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  EXPECT_EQ(readAll(reader), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reader.error(), 0);
  ::close(ends[0]);
}

}  // namespace
