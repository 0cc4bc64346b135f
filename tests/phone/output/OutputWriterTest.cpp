// The output writer against descriptors that take less than asked, are
// interrupted, or fail: every line still arrives whole and in order, a line
// counts as written only once all of it is out, and a failure is reported
// once. The descriptor is a pipe large enough for every line, or a file,
// both written from the caller's thread while they take the line, so the
// test reads it only at the end; the stand-in writes decide how much each
// call takes. Each kind of standard output (pipe, file, /dev/null, terminal,
// socket) has its line out before the call returns, and a full one never
// holds the caller; one whose reader has gone, or a full device, fails the
// first write from the caller's thread, reported once.

#include "phone/output/OutputWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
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

// A standard output of one kind: the phone's end, and the reader's (-1 for
// none).
struct Output {
  int write = -1;
  int read = -1;
  ~Output() {
    for (const int descriptor : {write, read}) {
      if (descriptor >= 0) ::close(descriptor);
    }
  }
};

enum class Kind { pipe, file, null, full, terminal, socket };

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::pipe:
      return "a pipe";
    case Kind::file:
      return "a file";
    case Kind::null:
      return "/dev/null";
    case Kind::full:
      return "/dev/full";
    case Kind::terminal:
      return "a terminal";
    case Kind::socket:
      break;
  }
  return "a socket";
}

// Makes `kind`; a pipe's and a socket's room are made small, so that the
// tests fill them at little cost.
bool make(Kind kind, Output& output) {
  switch (kind) {
    case Kind::pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return false;
      output.read = ends[0];
      output.write = ends[1];
      return ::fcntl(output.write, F_SETPIPE_SZ, 4096) == 4096;
    }
    case Kind::file:
      output.write = ::open(::testing::TempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      output.read = ::dup(output.write);
      return output.write >= 0 && output.read >= 0;
    case Kind::null:
      output.write = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      return output.write >= 0;
    case Kind::full:
      output.write = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      return output.write >= 0;
    case Kind::terminal: {
      output.read = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (output.read < 0 || ::grantpt(output.read) != 0 || ::unlockpt(output.read) != 0)
        return false;
      output.write = ::open(::ptsname(output.read), O_RDWR | O_NOCTTY | O_CLOEXEC);
      // Raw: the bytes arrive as written, newlines untranslated.
      termios mode{};
      if (output.write < 0 || ::tcgetattr(output.write, &mode) != 0) return false;
      ::cfmakeraw(&mode);
      return ::tcsetattr(output.write, TCSANOW, &mode) == 0;
    }
    case Kind::socket: {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
      output.write = ends[0];
      output.read = ends[1];
      const int room = 4096;
      return ::setsockopt(output.write, SOL_SOCKET, SO_SNDBUF, &room, sizeof room) == 0;
    }
  }
  return false;
}

// Fills `output` until it takes no more, without waiting, as a reader who
// has stopped leaves it; what was written.
std::string fill(Kind kind, const Output& output) {
  const std::string chunk(512, 'f');
  std::string written;
  const int through = kind == Kind::socket
                          ? output.write
                          : ::open(("/proc/self/fd/" + std::to_string(output.write)).c_str(),
                                   O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  for (;;) {
    const ssize_t wrote = kind == Kind::socket
                              ? ::send(through, chunk.data(), chunk.size(), MSG_DONTWAIT)
                              : ::write(through, chunk.data(), chunk.size());
    if (wrote <= 0) break;
    written.append(chunk, 0, static_cast<std::size_t>(wrote));
  }
  if (through != output.write) ::close(through);
  return written;
}

// The threads of this process.
std::size_t threads() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

TEST(OutputWriterTest, EveryKindOfOutputHasTheLineBeforeTheCallReturnsWithoutAThread) {
  for (const Kind kind : {Kind::pipe, Kind::file, Kind::null, Kind::terminal, Kind::socket}) {
    SCOPED_TRACE(nameOf(kind));
    Output output;
    ASSERT_TRUE(make(kind, output));
    const std::size_t before = threads();
    OutputWriter writer(output.write);
    writer.write(1, "first");
    // Out before the call returns: nothing waits on another thread's turn,
    // and no thread was started for it.
    EXPECT_EQ(threads(), before);
    if (kind == Kind::file) ::lseek(output.read, 0, SEEK_SET);
    if (output.read >= 0) {
      pollfd readable{output.read, POLLIN, 0};
      EXPECT_EQ(::poll(&readable, 1, 0), 1) << "the line was not out when the call returned";
      char first[7] = {};
      const ssize_t got = ::poll(&readable, 1, 0) == 1 ? ::read(output.read, first, 7) : 0;
      EXPECT_EQ(std::string(first, std::max<ssize_t>(got, 0)), "first\n");
    }
    // Known as written at once, with no wake-up: ready() stays unreadable.
    pollfd ready{writer.ready(), POLLIN, 0};
    EXPECT_TRUE(writer.writtenHere());
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    EXPECT_EQ(writer.takeWritten().written, std::vector<std::uint64_t>{1});
    EXPECT_FALSE(writer.writtenHere());
  }
}

TEST(OutputWriterTest, AFailedDirectWriteIsReportedOnceAndEndsAllWriting) {
  // The phone ignores SIGPIPE; so does this test while it runs.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  struct Row {
    Kind kind;
    int failure;
  };
  // A pipe's and a socket's reader leaves once the writer is made: the
  // writer's first write, from the caller's thread, finds nobody.
  const Row rows[] = {{Kind::pipe, EPIPE}, {Kind::socket, EPIPE}, {Kind::full, ENOSPC}};
  for (const Row& row : rows) {
    SCOPED_TRACE(nameOf(row.kind));
    Output output;
    ASSERT_TRUE(make(row.kind, output));
    OutputWriter writer(output.write);
    if (output.read >= 0) {
      ::close(output.read);
      output.read = -1;
    }
    writer.write(1, "first");
    EXPECT_FALSE(writer.writtenHere());
    const OutputWriter::Progress progress = collect(writer, 1);
    EXPECT_TRUE(progress.written.empty());
    EXPECT_EQ(progress.failure, std::optional<int>(row.failure));
    // Nothing is written after the failure, and it is not reported again.
    writer.write(2, "second");
    const OutputWriter::Progress after = writer.takeWritten();
    EXPECT_TRUE(after.written.empty());
    EXPECT_FALSE(after.failure);
  }
  ::signal(SIGPIPE, previous);
}

TEST(OutputWriterTest, AFullOutputNeverHoldsTheCallerAndGetsEveryLineOnceRead) {
  for (const Kind kind : {Kind::pipe, Kind::terminal, Kind::socket}) {
    SCOPED_TRACE(nameOf(kind));
    Output output;
    ASSERT_TRUE(make(kind, output));
    OutputWriter writer(output.write);
    // A reader who has stopped: the output is full. Each call still returns
    // (a call that waited would never let this test read), and once the
    // reader reads, the lines come whole and in order.
    std::string expected = fill(kind, output);
    ASSERT_FALSE(expected.empty());
    for (std::uint64_t token = 2; token <= 4; ++token) {
      const std::string line(3000, static_cast<char>('a' + token));
      writer.write(token, line);
      expected += line + "\n";
    }
    std::string text;
    char buffer[4096];
    while (text.size() < expected.size()) {
      const ssize_t got = readWithin(output.read, buffer, sizeof buffer);
      ASSERT_GT(got, 0) << "the lines stopped after " << text.size() << " of " << expected.size()
                        << " bytes";
      text.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(text == expected) << "the bytes differ";
    // Written by the thread: ready() says so.
    EXPECT_FALSE(writer.writtenHere());
    pollfd ready{writer.ready(), POLLIN, 0};
    OutputWriter::Progress rest;
    while (rest.written.size() < 3) {
      ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "written by the thread and not said";
      OutputWriter::Progress progress = writer.takeWritten();
      rest.written.insert(rest.written.end(), progress.written.begin(), progress.written.end());
    }
    EXPECT_EQ(rest.written, (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(::poll(&ready, 1, 0), 0) << "taken, and still readable";
  }
}

}  // namespace
