// The output writer against descriptors that take less than asked, are
// interrupted, or fail: every line still arrives whole and in order, a line
// counts as written only once all of it is out, and a failure is reported
// once. The descriptor is a pipe (written from the caller's thread while it
// has room) large enough for every line, or a file (written by the writer's
// thread), so the test reads it only at the end; the stand-in writes decide
// how much each call takes.

#include "phone/output/OutputWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ReadWithin.h"

namespace {

// Calls to the stand-ins so far; each row starts it at zero.
std::atomic<int> calls{0};

// At most 1,000 bytes a call, as a slow terminal or a socket takes them.
ssize_t writeShort(int descriptor, const void* bytes, std::size_t size) {
  ++calls;
  return ::write(descriptor, bytes, std::min<std::size_t>(size, 1000));
}

// Every other call is interrupted before it writes anything.
ssize_t writeInterrupted(int descriptor, const void* bytes, std::size_t size) {
  if (calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(descriptor, bytes, size);
}

// 3,000 bytes a call, and the fifth call fails: the first line is out, the
// second cut short by a full device.
ssize_t writeUntilFull(int descriptor, const void* bytes, std::size_t size) {
  if (++calls == 5) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(descriptor, bytes, std::min<std::size_t>(size, 3000));
}

// Takes progress from `writer` until `tokens` are written or a failure is
// reported, as the phone's loop does: lines written here at once without
// waiting, the others once ready() says so; waits are bounded, never
// asserted on.
OutputWriter::Progress collect(OutputWriter& writer, std::size_t tokens) {
  OutputWriter::Progress all;
  while (all.written.size() < tokens && !all.failure) {
    pollfd ready{writer.ready(), POLLIN, 0};
    if (!writer.writtenHere() && ::poll(&ready, 1, 10'000) <= 0) break;
    OutputWriter::Progress progress = writer.takeWritten();
    all.written.insert(all.written.end(), progress.written.begin(), progress.written.end());
    if (progress.failure) all.failure = progress.failure;
  }
  return all;
}

std::string readAvailable(int descriptor) {
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buffer[16 * 1024];
  for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;)
    text.append(buffer, got);
  return text;
}

TEST(OutputWriterTest, EveryLineArrivesWholeAndCountsOnlyOnceAllOfItIsOut) {
  struct Row {
    const char* name;
    OutputWriter::WriteFunction write;
    std::size_t linesWritten;    // Whole lines out, in order, from the first.
    std::optional<int> failure;  // Reported once.
  };
  const Row rows[] = {
      {"short writes", writeShort, 4, std::nullopt},
      {"interrupted writes", writeInterrupted, 4, std::nullopt},
      {"a write that fails", writeUntilFull, 1, ENOSPC},
  };
  // Lines longer than one write, each of its own letter.
  std::vector<std::string> lines;
  for (char letter : {'a', 'b', 'c', 'd'}) lines.push_back(std::string(9000, letter));
  for (const bool file : {false, true})
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (file ? " to a file" : " to a pipe"));
      calls = 0;
      int pipe[2];
      if (file) {
        pipe[1] = ::open(::testing::TempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(pipe[1], 0);
        pipe[0] = ::dup(pipe[1]);
      } else {
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
      }
      std::string expected;
      std::vector<std::uint64_t> tokens;
      {
        OutputWriter writer(pipe[1], row.write);
        for (std::size_t index = 0; index < lines.size(); ++index)
          writer.write(index + 1, lines[index]);
        const OutputWriter::Progress progress = collect(writer, lines.size());
        tokens = progress.written;
        EXPECT_EQ(progress.failure, row.failure);
        // Nothing more is reported, neither a line nor the failure again.
        const OutputWriter::Progress after = writer.takeWritten();
        EXPECT_TRUE(after.written.empty());
        EXPECT_FALSE(after.failure);
      }
      std::vector<std::uint64_t> expectedTokens;
      for (std::size_t index = 0; index < row.linesWritten; ++index) {
        expected += lines[index] + "\n";
        expectedTokens.push_back(index + 1);
      }
      EXPECT_EQ(tokens, expectedTokens);
      if (file) ::lseek(pipe[0], 0, SEEK_SET);
      const std::string text = readAvailable(pipe[0]);
      if (row.failure) {
        // The line cut short is the last thing on the descriptor.
        EXPECT_EQ(text.substr(0, expected.size()), expected);
        EXPECT_LT(text.size(), expected.size() + lines[row.linesWritten].size() + 1);
      } else {
        EXPECT_EQ(text.size(), expected.size());
        EXPECT_TRUE(text == expected) << "the bytes differ";
      }
      ::close(pipe[0]);
      ::close(pipe[1]);
    }
}

TEST(OutputWriterTest, APipeWithRoomHasTheLineAtOnceAFullOneNeverHoldsTheCaller) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe[1], F_SETPIPE_SZ, 4096), 4096);
  OutputWriter writer(pipe[1]);
  // Out before the call returns: nothing waits on another thread's turn.
  writer.write(1, "first");
  pollfd readable{pipe[0], POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 0), 1) << "the line was not out when the call returned";
  char first[6];
  ASSERT_EQ(::read(pipe[0], first, sizeof first), 6);
  EXPECT_EQ(std::string(first, 6), "first\n");
  // Known as written at once, with no wake-up: ready() stays unreadable.
  pollfd ready{writer.ready(), POLLIN, 0};
  EXPECT_TRUE(writer.writtenHere());
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
  EXPECT_EQ(writer.takeWritten().written, std::vector<std::uint64_t>{1});
  EXPECT_FALSE(writer.writtenHere());
  // A reader who has stopped: the pipe is full. Each call still returns (a
  // call that waited would never let this test read), and once the reader
  // reads, the lines come whole and in order.
  const std::string filler(4000, 'f');
  ASSERT_EQ(::write(pipe[1], filler.data(), filler.size()), 4000);
  std::string expected = filler;
  for (std::uint64_t token = 2; token <= 4; ++token) {
    const std::string line(3000, static_cast<char>('a' + token));
    writer.write(token, line);
    expected += line + "\n";
  }
  std::string text;
  char buffer[4096];
  while (text.size() < expected.size()) {
    const ssize_t got = readWithin(pipe[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0) << "the lines stopped after " << text.size() << " of " << expected.size()
                      << " bytes";
    text.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_TRUE(text == expected) << "the bytes differ";
  // Written by the thread: ready() says so.
  EXPECT_FALSE(writer.writtenHere());
  OutputWriter::Progress rest;
  while (rest.written.size() < 3) {
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "written by the thread and not said";
    OutputWriter::Progress progress = writer.takeWritten();
    rest.written.insert(rest.written.end(), progress.written.begin(), progress.written.end());
  }
  EXPECT_EQ(rest.written, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "taken, and still readable";
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
