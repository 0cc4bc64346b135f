// The phone as a person starts it, from outside: stop signals with pushes
// pending, the phone killed under its extension, standard output that is
// non-blocking, full, broken or closed, and closed standard descriptors.
// Runs the test extension's program (tests/support/MisbehavingExtension.cpp),
// which is the phone when a test starts it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"
#include "tests/support/HostProcess.h"

namespace {

using std::chrono::milliseconds;

std::string push(const std::string& misbehave = "") {
  JSONValue payload = {{"aps", {{"alert", {{"body", "Original"}}}, {"mutable-content", 1}}}};
  if (!misbehave.empty()) payload["misbehave"] = misbehave;
  return payload.dump();
}
const std::string kOrdinary = R"({"aps":{"alert":"plain"}})";

JSONValue parse(const std::string& line) {
  std::optional<JSONValue> parsed = JSONSerialization::JSONObjectWithData(line);
  return parsed ? *parsed : JSONValue();
}

// True once `pid` no longer runs (gone, or a zombie waiting for init).
bool endsWithin(pid_t pid, milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    if (!status || text.find("State:\tZ") != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(PhoneMainTest, AStopSignalShowsEveryPushReadAsSentThenExits) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigdescr_np(signal));
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});  // 30 s for each push.
    ASSERT_TRUE(host.writeLine(push()));
    std::optional<std::string> delivered = host.readLine();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(parse(*delivered)["line"], 1);
    ASSERT_TRUE(host.writeLine(push("never")));
    ASSERT_TRUE(host.writeLine(push("hang")));
    std::this_thread::sleep_for(milliseconds(100));  // Lets both reach the extension.
    host.signal(signal);
    std::vector<std::string> lines = host.readRemainingLines();
    std::map<int, std::string> via;
    for (const std::string& line : lines) via[parse(line)["line"].get<int>()] = parse(line)["via"];
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(via, (std::map<int, std::string>{{2, "host"}, {3, "host"}}));
    EXPECT_EQ(host.waitForExit(), 128 + signal);
  }
}

TEST(PhoneMainTest, AStopSignalShowsEveryPushReadWhereverItWaits) {
  // A window's worth with the extension, as many waiting for room, and the
  // rest still in the reader's buffer: every one is shown as sent.
  constexpr int kPushes = 200;
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});  // 30 s for each push.
  std::string lines;
  for (int index = 0; index < kPushes; ++index) lines += push("never") + "\n";
  ASSERT_TRUE(host.write(lines));  // Well within one read of the phone's.
  ASSERT_TRUE(host.waitForInputRead());
  host.signal(SIGTERM);
  std::map<int, int> times;  // line -> times shown
  for (const std::string& line : host.readRemainingLines()) {
    const JSONValue shown = parse(line);
    EXPECT_EQ(shown["via"], "host") << line.substr(0, 80);
    ++times[shown["line"].get<int>()];
  }
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kPushes));
  for (const auto& [line, count] : times) EXPECT_EQ(count, 1) << "line " << line;
  EXPECT_EQ(host.waitForExit(), 128 + SIGTERM);
}

TEST(PhoneMainTest, TheExtensionNeverOutlivesThePhone) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  ASSERT_TRUE(host.writeLine(push("never")));
  const std::optional<pid_t> extension = host.waitForChild();
  ASSERT_TRUE(extension);
  host.signal(SIGKILL);
  EXPECT_EQ(host.waitForExit(), 128 + SIGKILL);
  EXPECT_TRUE(endsWithin(*extension, milliseconds(5000)));
}

TEST(PhoneMainTest, StandardOutputThatCannotTakeLinesIsReportedOrRefused) {
  struct Row {
    HostProcess::Output output;
    std::optional<int> exitStatus;  // nothing: any failure
    std::size_t lines;
    const char* inError;
  };
  const Row rows[] = {
      // Left non-blocking by a parent: waited on, nothing dropped.
      {HostProcess::Output::nonBlockingPipe, 0, 400, nullptr},
      {HostProcess::Output::full, 1, 0, "cannot write standard output: No space left on device"},
      {HostProcess::Output::closed, 2, 0, "standard output is closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.output));
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {}, {"LANG=C"}, row.output);
    std::thread writer([&] {
      for (int index = 0; index < 400; ++index) {
        if (!host.writeLine(index % 2 ? push() : kOrdinary)) break;
      }
      host.closeInput();
    });
    // A reader slower than the writer fills the non-blocking pipe.
    host.pauseOutput(true);
    std::this_thread::sleep_for(milliseconds(200));
    host.pauseOutput(false);
    writer.join();
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, row.exitStatus);
    EXPECT_EQ(result.lines.size(), row.lines);
    if (row.inError) {
      EXPECT_NE(result.errorText.find(row.inError), std::string::npos) << result.errorText;
      EXPECT_EQ(std::count(result.errorText.begin(), result.errorText.end(), '\n'), 1)
          << result.errorText;
    } else {
      EXPECT_EQ(result.errorText, "");
    }
  }
}

// Runs `script` with bash; returns its standard output.
std::string runShell(const std::string& script) {
  int output[2];
  if (::pipe(output) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const char* argv[] = {"/bin/bash", "-c", script.c_str(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char**>(argv), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; spawned == 0 && (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, got);
  }
  ::close(output[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

TEST(PhoneMainTest, AReaderThatGoesAwayEndsThePhoneWithAnError) {
  // head takes one line and leaves; the phone's next write finds no reader.
  const std::string script = "error=$(mktemp); (echo '" + kOrdinary + "'; sleep 0.5; echo '" +
                             kOrdinary + "'; echo '" + push() +
                             "') | { " RAVELWICK_MISBEHAVING_BINARY
                             " 2>$error; echo \"status $?\" >>$error; } | "
                             "head -n 1 >/dev/null; cat $error; rm -f $error";
  const std::string text = runShell(script);
  EXPECT_NE(text.find("cannot write standard output: Broken pipe"), std::string::npos) << text;
  EXPECT_NE(text.find("status 1"), std::string::npos) << text;
}

TEST(PhoneMainTest, ClosedStandardInputAndErrorAreNotTakenByOtherDescriptors) {
  // Started with descriptors 0 and 2 closed, by a shell that does so; what
  // the phone shows still goes to standard output only.
  const std::string text =
      runShell(std::string(RAVELWICK_MISBEHAVING_BINARY) + " <&- 2>&-; echo \"status $?\"");
  EXPECT_EQ(text, "status 0\n");
  const std::string shown =
      runShell("echo '" + push() + "' | " RAVELWICK_MISBEHAVING_BINARY " 2>&-");
  EXPECT_EQ(parse(shown.substr(0, shown.find('\n')))["via"], "extension") << shown;
}

TEST(PhoneMainTest, StandardInputThatCannotBeReadIsReportedNotTakenAsItsEnd) {
  const std::string text =
      runShell(std::string(RAVELWICK_MISBEHAVING_BINARY) + " </ 2>&1; echo \"status $?\"");
  EXPECT_EQ(text, "RavelwickWake: cannot read standard input: Is a directory\nstatus 1\n");
}

TEST(PhoneMainTest, CommandLine) {
  struct Row {
    std::vector<std::string> arguments;
    int exitStatus;
    const char* inError;  // nullptr: standard error stays empty.
  };
  const std::vector<Row> rows = {
      {{"--memory-limit", "16"}, 0, nullptr},
      {{"--memory-limit", "0.5"}, 0, nullptr},
      {{"--memory-limit", "0"}, 2, "--memory-limit"},
      {{"--memory-limit", "-3"}, 2, "-3"},
      {{"--memory-limit", "many"}, 2, "many"},
      {{"--memory-limit"}, 2, "--memory-limit needs a value"},
      {{"--expire-after", "0x10"}, 2, "0x10"},
      {{"--expire-after", " 5"}, 2, " 5"},
      {{"--expire-after", "5 "}, 2, "5 "},
      {{"--expire-after", "+5"}, 2, "+5"},
      {{"--expire-after", "5."}, 2, "5."},
      {{"--expire-after", "1e3"}, 2, "1e3"},
      {{"--expire-after", "inf"}, 2, "inf"},
      {{"--expire-after", "31536001"}, 2, "31536001"},
      {{"--expire-after", "2.5"}, 0, nullptr},
      {{"--expire-after", "0"}, 0, nullptr},
  };
  for (const Row& row : rows) {
    std::string command;
    for (const std::string& argument : row.arguments) command += " '" + argument + "'";
    SCOPED_TRACE(command);
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, row.arguments);
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, row.exitStatus);
    if (row.inError) {
      EXPECT_NE(result.errorText.find(row.inError), std::string::npos) << result.errorText;
    } else {
      EXPECT_EQ(result.errorText, "");
    }
  }
}

}  // namespace
