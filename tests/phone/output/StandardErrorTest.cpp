#include "phone/output/StandardError.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ReadWithin.h"
#include "tests/support/ScopedCommaDecimalLocale.h"

namespace {

using std::chrono::milliseconds;

// A pipe whose reading end the test reads, or leaves unread, at will.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    // A small pipe: a reader who takes nothing is reached after a few lines.
    ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    closeReading();
    closeWriting();
  }
  int writing() const { return ends_[1]; }
  int reading() const { return ends_[0]; }
  void closeWriting() {
    if (ends_[1] >= 0) ::close(ends_[1]);
    ends_[1] = -1;
  }
  void closeReading() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
  }
  // Everything until every writer has closed the pipe.
  std::string readToEnd() {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends_[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  int ends_[2] = {-1, -1};
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "a line without its newline";
  return lines;
}

// The count of a "… were dropped while nobody read them" line, or -1.
long droppedCount(const std::string& line) {
  const std::string prefix = "RavelwickWake: ";
  if (line.rfind(prefix, 0) != 0 ||
      line.find(" dropped while nobody read them") == std::string::npos) {
    return -1;
  }
  std::string digits;
  for (std::size_t at = prefix.size(); at < line.size() && line[at] != ' '; ++at) {
    if (line[at] != ',') digits.push_back(line[at]);
  }
  return std::stol(digits);
}

TEST(StandardError, WritesEveryLineWholeAndInOrderFromAnyThread) {
  Pipe pipe;
  std::string text;
  std::thread reader([&] { text = pipe.readToEnd(); });
  {
    StandardError log(pipe.writing(), std::size_t{1} << 20);
    std::vector<std::thread> writers;
    for (int thread = 0; thread < 4; ++thread) {
      writers.emplace_back([&log, thread] {
        for (int index = 0; index < 200; ++index) {
          log.write(std::to_string(thread) + " " + std::to_string(index) + " " +
                    std::string(100, 'x') + "\n");
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }  // Finished: everything queued is written.
  pipe.closeWriting();
  reader.join();

  std::vector<int> next(4, 0);
  for (const std::string& line : linesOf(text)) {
    const int thread = line[0] - '0';
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, 4);
    EXPECT_EQ(line, std::to_string(thread) + " " + std::to_string(next[thread]++) + " " +
                        std::string(100, 'x'));
  }
  EXPECT_EQ(next, std::vector<int>(4, 200));
}

TEST(StandardError, DropsWhatNobodyReadsAndCountsItWhereItWas) {
  Pipe pipe;
  StandardError log(pipe.writing(), 1024);
  constexpr long kLines = 10000;
  // Nobody reads: every call returns, whatever the pipe holds.
  for (long index = 0; index < kLines; ++index) log.write("line " + std::to_string(index) + "\n");
  EXPECT_EQ(::fcntl(pipe.writing(), F_GETFL) & O_NONBLOCK, 0) << "the descriptor was changed";

  // A reader comes: what was kept is written, each run of dropped lines
  // counted in its place.
  std::string text;
  std::thread reader([&] { text = pipe.readToEnd(); });
  log.finish(milliseconds(10000));
  pipe.closeWriting();
  reader.join();

  long expected = 0;
  long notices = 0;
  std::vector<std::string> lines = linesOf(text);
  for (const std::string& line : lines) {
    if (const long dropped = droppedCount(line); dropped >= 0) {
      EXPECT_GT(dropped, 0) << line;
      expected += dropped;
      ++notices;
      continue;
    }
    ASSERT_EQ(line, "line " + std::to_string(expected)) << "out of order, or lost uncounted";
    ++expected;
  }
  EXPECT_EQ(expected, kLines);
  EXPECT_GE(notices, 1);
}

TEST(StandardError, TheCountReadsAsAPersonWouldSayItWhateverTheLocale) {
  // Grouped by the phone's own rule, never the locale's: a locale whose
  // decimal point is a comma is in force while the counts are written.
  ScopedCommaDecimalLocale locale;
  if (!locale.built()) GTEST_SKIP() << "localedef cannot build a comma-decimal locale here";
  struct Case {
    long dropped;
    const char* notice;
  };
  const Case cases[] = {
      {1, "RavelwickWake: 1 line of standard error was dropped while nobody read them"},
      {947, "RavelwickWake: 947 lines of standard error were dropped while nobody read them"},
      {1000, "RavelwickWake: 1,000 lines of standard error were dropped while nobody read them"},
      {19998, "RavelwickWake: 19,998 lines of standard error were dropped while nobody read them"},
      {1234567,
       "RavelwickWake: 1,234,567 lines of standard error were dropped while nobody read them"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.dropped);
    Pipe pipe;
    // A pipe already full: the log's thread waits on its first line, and
    // the queue has room for that line only.
    const std::string full(static_cast<std::size_t>(::fcntl(pipe.writing(), F_GETPIPE_SZ)), '-');
    ASSERT_EQ(::write(pipe.writing(), full.data(), full.size()), static_cast<ssize_t>(full.size()));
    StandardError log(pipe.writing(), 6);
    log.write("first\n");
    for (long index = 0; index < testCase.dropped; ++index) log.write("dropped\n");
    std::string text;
    std::thread reader([&] { text = pipe.readToEnd(); });
    log.finish(milliseconds(10000));
    pipe.closeWriting();
    reader.join();
    ASSERT_EQ(text.substr(0, full.size()), full);
    EXPECT_EQ(text.substr(full.size()), "first\n" + std::string(testCase.notice) + "\n");
  }
}

TEST(StandardError, ALineLargerThanTheQueueIsCountedEvenWithNothingAfterIt) {
  Pipe pipe;
  StandardError log(pipe.writing(), 64);
  // The thread has written everything and waits for more.
  log.write("first\n");
  char first[6];
  ASSERT_EQ(readWithin(pipe.reading(), first, sizeof first), 6) << "the first line was not written";
  // Lets the thread go back to waiting, where only the drop itself can wake
  // it; what is expected holds however long this takes.
  std::this_thread::sleep_for(milliseconds(100));
  log.write(std::string(100, 'x') + "\n");
  log.finish(milliseconds(3000));
  pipe.closeWriting();
  EXPECT_EQ(pipe.readToEnd(),
            "RavelwickWake: 1 line of standard error was dropped while nobody read them\n");
}

TEST(StandardError, FinishingNeverWaitsForAReaderWhoTakesNothing) {
  ::signal(SIGPIPE, SIG_IGN);  // As the phone runs.
  {
    Pipe pipe;
    std::string text;
    {
      StandardError log(pipe.writing(), 1 << 20);
      for (int index = 0; index < 1000; ++index) log.write(std::string(200, 'x') + "\n");
      log.finish(milliseconds(50));    // Returns although the pipe stays full.
      log.write("after finishing\n");  // Ignored.
      pipe.closeWriting();
      // What reached the pipe is whole lines, and nothing written after
      // the finish.
      text = pipe.readToEnd();
    }
    const std::vector<std::string> lines = linesOf(text);
    EXPECT_LT(lines.size(), 1000u);
    for (const std::string& line : lines) ASSERT_EQ(line, std::string(200, 'x'));
  }
  {
    // A reader who has gone: every write fails at once, and neither the
    // lines nor the destructor wait for anyone.
    Pipe pipe;
    pipe.closeReading();
    StandardError log(pipe.writing());
    for (int index = 0; index < 100; ++index) log.write("nobody\n");
  }
}

// Releases the queue's room as each line is written: a reader who takes
// every line as it comes gets every one, however many more than the queue
// holds at once.
TEST(StandardError, AReaderWhoKeepsUpGetsEveryLinePastTheBound) {
  Pipe pipe;
  StandardError log(pipe.writing(), 1024);
  constexpr int kLines = 3000;
  for (int index = 0; index < kLines; ++index) {
    const std::string line = "line " + std::to_string(index) + " of the run\n";
    log.write(line);
    std::string got(line.size(), '\0');
    std::size_t have = 0;
    while (have < got.size()) {
      const ssize_t read = ::read(pipe.reading(), got.data() + have, got.size() - have);
      ASSERT_GT(read, 0);
      have += static_cast<std::size_t>(read);
    }
    ASSERT_EQ(got, line);
  }
}

// Fails each write of a line that starts with "doomed".
ssize_t failDoomed(int descriptor, const void* bytes, std::size_t size) {
  const std::string_view text(static_cast<const char*>(bytes), size);
  if (text.find("doomed") != std::string_view::npos) {
    errno = EIO;
    return -1;
  }
  return ::write(descriptor, bytes, size);
}

TEST(StandardError, AFailedWriteCostsOnlyItsOwnLinesWhichAreCounted) {
  Pipe pipe;
  std::string text;
  std::thread reader([&] { text = pipe.readToEnd(); });
  {
    StandardError log(pipe.writing(), StandardError::kQueuedBytes, failDoomed);
    log.write("before\n");
    log.write("doomed one\ndoomed two\n");
    log.write("after\n");
    log.write("last\n");
  }
  pipe.closeWriting();
  reader.join();
  EXPECT_EQ(text,
            "before\n"
            "RavelwickWake: 2 lines of standard error were dropped while nobody read them\n"
            "after\nlast\n");
}

}  // namespace
