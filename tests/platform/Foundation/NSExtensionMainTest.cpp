// Longer than most test files: the runtime's whole road for a push, from a
// line in to a line out through a real wake server, shares one fixture; the
// blocks are the ordinary push, the wake push, bad input and the runtime.
//
// The host program end to end: pushes go in on its standard input as JSON
// Lines, shown pushes come out on its standard output, and wake pushes talk
// to a real HTTPS wake server on loopback inside the test.

#include <openssl/obj_mac.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"
#include "platform/Foundation/ipc/SealedMemory.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WakeServer.h"

namespace {

using std::chrono::milliseconds;

// The English banners, compared as whole bodies. polishBanners() looks up the same sentences as
// catalog keys, with %lld in place of the 3, so a change of wording has to be made there as well.
constexpr const char* kOneWaiting =
    "1 text is waiting to go out. Tap if it doesn't send by itself.";
constexpr const char* kThreeWaiting =
    "3 texts are waiting to go out. Tap if they don't send by themselves.";

// Builds the payload of a wake push. The report goes to the given origin, and the device and id
// come back in its body as "d" and "r", which TheSeenReportOnTheWire checks. The caller supplies
// the whole "aps" part, because that part decides whether the push reaches the extension at all.
JSONValue wakePush(const std::string& origin, JSONValue aps, std::string device = "device-1",
                   std::string id = "receipt-1") {
  return JSONValue{{"aps", std::move(aps)},
                   {"rvk", "wake"},
                   {"o", origin},
                   {"d", std::move(device)},
                   {"r", std::move(id)}};
}

// Combines the two things a push needs to reach the extension, alert text and mutable-content 1.
// Tests that expect "via" to be "host" leave one of them out or change it.
JSONValue mutableAlert(const std::string& body) {
  return JSONValue{{"alert", {{"title", "Ravelwick"}, {"body", body}}}, {"mutable-content", 1}};
}

// The shown pushes keyed by input line; fails the test on a line that is not
// a JSON object with a "line", or on a push shown twice.
std::map<std::size_t, JSONValue> byLine(const std::vector<std::string>& lines) {
  std::map<std::size_t, JSONValue> shown;
  for (const std::string& line : lines) {
    std::optional<JSONValue> object = JSONSerialization::JSONObjectWithData(line);
    if (!object || !object->is_object() || !object->contains("line")) {
      // A non-fatal failure, since the ASSERT macros return without a value and cannot be used in
      // a function that returns a map. Going on also lets the remaining lines be checked.
      ADD_FAILURE() << "not a shown push: " << line;
      continue;
    }
    const auto number = (*object)["line"].get<std::size_t>();
    // The number was copied out above because the object is moved into the map here. When emplace
    // finds the key taken it keeps the first record and returns false in second, and that is how a
    // push shown twice is noticed.
    EXPECT_TRUE(shown.emplace(number, std::move(*object)).second)
        << "line " << number << " shown twice";
  }
  return shown;
}

// Runs the host binary as a child process against a local HTTPS server. The certificates are made
// once for the suite and shared by its tests: the server presents the loopback certificate, and
// the host accepts it only when it is given the authority file, which trusting() adds to the
// arguments.
class HostEndToEndTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // Valid only between the suite's set-up and tear-down, because the pointer is null outside them.
  // It must not be used to initialise a global, for example.
  static const TestCertificates& certificates() { return *certificates_; }

  static std::vector<std::string> trusting(std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"--ca-file", certificates().authorityFile()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  // Runs the host over `input` (one payload per line) and returns the run.
  static HostProcess::Result run(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& input,
                                 const std::vector<std::string>& environment = {"LANG=C"}) {
    HostProcess host(RAVELWICK_HOST_BINARY, arguments, environment);
    for (const std::string& line : input) EXPECT_TRUE(host.writeLine(line)) << line;
    return host.finish();
  }

 private:
  static TestCertificates* certificates_;
};

TestCertificates* HostEndToEndTest::certificates_ = nullptr;

TEST_F(HostEndToEndTest, ShowsEveryPushOnceAsOneLineWithTheFieldsItCarries) {
  // Gives the fields different values, so that a value copied to the wrong field shows up in the
  // comparison below.
  const JSONValue everything = {
      {"aps",
       {{"alert",
         {{"title", "Title"}, {"subtitle", "Sub"}, {"body", "Body"}, {"launch-image", "Splash"}}},
        {"badge", 4},
        {"sound", {{"critical", 1}, {"name", "ping.caf"}, {"volume", 0.5}}},
        {"thread-id", "thread-7"},
        {"category", "MESSAGE"},
        {"target-content-id", "target-9"},
        {"interruption-level", "time-sensitive"},
        {"relevance-score", 0.75},
        {"filter-criteria", "work"}}},
      {"custom", {{"nested", {1, 2, 3}}, {"text", "zażółć"}}}};
  // An alert that is a plain string instead of an object must become the body, with title and
  // subtitle left empty.
  const JSONValue textOnly = {{"aps", {{"alert", "Just text"}, {"sound", "default"}}}};
  const JSONValue noAps = {{"k", "v"}};

  HostProcess::Result result = run(trusting(), {everything.dump(), textOnly.dump(), noAps.dump()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
  ASSERT_EQ(result.lines.size(), 3u);
  // Key order: "line" and "via" lead every record, then what became of it.
  for (const std::string& line : result.lines) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("{\"line\":", 0), 0u) << line;
    EXPECT_NE(line.find(",\"via\":\"host\",\"rewritten\":false,\"why\":"), std::string::npos)
        << line;
  }

  std::map<std::size_t, JSONValue> shown = byLine(result.lines);
  // None of them reaches the extension; past that, the fields the push carries.
  for (auto& [line, record] : shown) {
    EXPECT_EQ(record["why"]["code"], "not-for-extension") << line;
    EXPECT_TRUE(record["elapsedMs"].is_number_integer()) << line;
    // The elapsed time differs from run to run, so it is checked for its type above and then
    // removed, together with the two members already checked. What is left can be compared as a
    // whole record.
    for (const char* outcome : {"rewritten", "why", "elapsedMs"}) record.erase(outcome);
  }
  // Comparing whole records also catches members that should not be there. Title, subtitle and
  // body are present even when empty, while the others, such as the badge, appear only if the push
  // carries them: records 2 and 3 have no badge.
  EXPECT_EQ(shown[1],
            (JSONValue{{"line", 1},
                       {"via", "host"},
                       {"title", "Title"},
                       {"subtitle", "Sub"},
                       {"body", "Body"},
                       {"badge", 4},
                       {"sound", {{"critical", 1}, {"name", "ping.caf"}, {"volume", 0.5}}},
                       {"threadIdentifier", "thread-7"},
                       {"categoryIdentifier", "MESSAGE"},
                       {"targetContentIdentifier", "target-9"},
                       {"interruptionLevel", "time-sensitive"},
                       {"relevanceScore", 0.75},
                       {"filterCriteria", "work"},
                       {"launchImageName", "Splash"},
                       {"userInfo", everything}}));
  EXPECT_EQ(shown[2], (JSONValue{{"line", 2},
                                 {"via", "host"},
                                 {"title", ""},
                                 {"subtitle", ""},
                                 {"body", "Just text"},
                                 {"sound", "default"},
                                 {"userInfo", textOnly}}));
  EXPECT_EQ(shown[3], (JSONValue{{"line", 3},
                                 {"via", "host"},
                                 {"title", ""},
                                 {"subtitle", ""},
                                 {"body", ""},
                                 {"userInfo", noAps}}));
}

TEST_F(HostEndToEndTest, OnlyMutablePushesWithAlertTextReachTheExtension) {
  // Each path stands for one kind of answer. /untouched would answer with 3 waiting, so a push
  // handed to the extension by mistake would show in its body as well as in the request count.
  WakeServer server(certificates().loopback(),
                    {{"/one", {200, R"({"waiting":1})"}},
                     {"/three", {200, R"({"waiting":3,"other":"ignored"})"}},
                     {"/zero", {200, R"({"waiting":0})"}},
                     {"/negative", {200, R"({"waiting":-2})"}},
                     {"/error", {500, R"({"waiting":3})"}},
                     {"/garbage", {200, "not json"}},
                     {"/text", {200, R"({"waiting":"3"})"}},
                     {"/untouched", {200, R"({"waiting":3})"}}});
  struct Row {
    const char* name;
    JSONValue payload;
    const char* via;
    const char* body;
  };
  const std::string untouched = server.origin("/untouched");
  // Carries a subtitle, a badge and a thread besides the alert, so that the checks at the end can
  // tell whether the rewrite disturbed them.
  JSONValue rewritten = wakePush(server.origin("/three"), mutableAlert("Original"));
  rewritten["aps"]["alert"]["subtitle"] = "Kept";
  rewritten["aps"]["badge"] = 5;
  rewritten["aps"]["thread-id"] = "thread-1";
  // The first six rows settle who shows the push. Only the number 1 counts as mutable-content, not
  // 0 or the text "1", and an alert whose only member is an empty title has no text. In the
  // remaining rows the extension shows the push and the answer settles the body: 1 and 3 give a
  // banner, while 0, -2, status 500, a reply that is not JSON and a count given as text leave the
  // original.
  const std::vector<Row> rows = {
      {"ordinary push", {{"aps", {{"alert", "Hello"}}}}, "host", "Hello"},
      {"mutable ordinary push", {{"aps", mutableAlert("Hi")}, {"x", 1}}, "extension", "Hi"},
      {"wake push, not mutable", wakePush(untouched, {{"alert", {{"title", "T"}, {"body", "B"}}}}),
       "host", "B"},
      {"wake push, mutable-content 0",
       wakePush(untouched, {{"alert", "B"}, {"mutable-content", 0}}), "host", "B"},
      {"wake push, mutable-content \"1\"",
       wakePush(untouched, {{"alert", "B"}, {"mutable-content", "1"}}), "host", "B"},
      {"wake push, mutable without alert text",
       wakePush(untouched, {{"alert", {{"title", ""}}}, {"mutable-content", 1}}), "host", ""},
      {"wake push, 1 waiting", wakePush(server.origin("/one"), mutableAlert("Original")),
       "extension", kOneWaiting},
      {"wake push, 3 waiting, other fields kept", rewritten, "extension", kThreeWaiting},
      {"wake push, 0 waiting", wakePush(server.origin("/zero"), mutableAlert("Original")),
       "extension", "Original"},
      {"wake push, -2 waiting", wakePush(server.origin("/negative"), mutableAlert("Original")),
       "extension", "Original"},
      {"wake push, status 500", wakePush(server.origin("/error"), mutableAlert("Original")),
       "extension", "Original"},
      {"wake push, reply not JSON", wakePush(server.origin("/garbage"), mutableAlert("Original")),
       "extension", "Original"},
      {"wake push, count as text", wakePush(server.origin("/text"), mutableAlert("Original")),
       "extension", "Original"},
      {"wake push, body mentions only the title",
       wakePush(server.origin("/one"), {{"alert", {{"title", "Only"}}}, {"mutable-content", 1}}),
       "extension", kOneWaiting},
  };
  std::vector<std::string> input;
  for (const Row& row : rows) input.push_back(row.payload.dump());

  HostProcess::Result result = run(trusting(), input);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
  std::map<std::size_t, JSONValue> shown = byLine(result.lines);
  // Has to be fatal: operator[] on the map below would add an empty record for a missing push and
  // hide which one was lost.
  ASSERT_EQ(shown.size(), rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    JSONValue& push = shown[index + 1];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(push["via"], row.via);
    EXPECT_EQ(push["body"], row.body);
    // Holds for rewritten pushes too: the banner replaces the shown body, and the payload kept in
    // userInfo still has the one that was sent.
    EXPECT_EQ(push["userInfo"], row.payload);
  }

  // A rewrite changes the body and nothing else.
  const JSONValue& rewrittenShown = shown[8];
  // Record 8 is the "3 waiting" row, the eighth in the table, since input lines count from 1. A
  // row inserted above it shifts this number.
  EXPECT_EQ(rewrittenShown["title"], "Ravelwick");
  EXPECT_EQ(rewrittenShown["subtitle"], "Kept");
  EXPECT_EQ(rewrittenShown["badge"], 5);
  EXPECT_EQ(rewrittenShown["threadIdentifier"], "thread-1");

  // Pushes the extension never sees send nothing; each wake push it sees, one report.
  EXPECT_EQ(server.requestsFor("/untouched").size(), 0u);
  for (const char* prefix : {"/three", "/zero", "/negative", "/error", "/garbage", "/text"}) {
    EXPECT_EQ(server.requestsFor(prefix).size(), 1u) << prefix;
  }
  // Two rows use this path: the ordinary alert and the one with only a title.
  EXPECT_EQ(server.requestsFor("/one").size(), 2u);
}

TEST_F(HostEndToEndTest, ASlowServerDoesNotHoldUpAnotherPush) {
  // The third value of a route holds its answer back until release() is called.
  WakeServer server(certificates().loopback(), {{"/slow", {200, R"({"waiting":1})", true}},
                                                {"/fast", {200, R"({"waiting":3})"}}});
  HostProcess host(RAVELWICK_HOST_BINARY, trusting(), {"LANG=C"});
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/slow"), mutableAlert("Slow")).dump()));
  // Makes sure that the first push is already waiting for its answer before the second is written.
  // Without this wait the fast push could come out first merely because the slow one had not
  // started.
  ASSERT_TRUE(server.waitForRequest("/slow", milliseconds(10000)))
      << "the first push was not handed over when its line was read";
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/fast"), mutableAlert("Fast")).dump()));

  // The slow answer is held until the fast push is out: a host that handled
  // one push at a time would never get here.
  std::optional<std::string> first = host.readLine(milliseconds(10000));
  ASSERT_TRUE(first) << "the fast push was held up behind the slow one";
  std::map<std::size_t, JSONValue> shownFirst = byLine({*first});
  ASSERT_EQ(shownFirst.count(2), 1u) << *first;
  EXPECT_EQ(shownFirst[2]["body"], kThreeWaiting);

  // The slow push gets its answer only from here on, so the one line left to read is push 1, with
  // the banner for its own count and not that of push 2.
  server.release();
  HostProcess::Result rest = host.finish();
  EXPECT_EQ(rest.exitStatus, 0);
  std::map<std::size_t, JSONValue> shownLater = byLine(rest.lines);
  ASSERT_EQ(shownLater.size(), 1u);
  EXPECT_EQ(shownLater[1]["via"], "extension");
  EXPECT_EQ(shownLater[1]["body"], kOneWaiting);
}

TEST_F(HostEndToEndTest, APushStillPendingAtExpiryIsShownUnchangedByTheExtension) {
  // The answer is held and this test does not release it, so the half second given to the host
  // below is what ends the wait. "via" must still be "extension": the extension itself hands back
  // the unchanged push, and the host does not show it in its place.
  WakeServer server(certificates().loopback(), {{"/silent", {200, R"({"waiting":3})", true}}});
  const JSONValue push = wakePush(server.origin("/silent"), mutableAlert("Original"));
  HostProcess::Result result = run(trusting({"--expire-after", "0.5"}), {push.dump()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
  std::map<std::size_t, JSONValue> shown = byLine(result.lines);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[1]["via"], "extension");
  EXPECT_EQ(shown[1]["body"], "Original");
  EXPECT_EQ(shown[1]["userInfo"], push);
}

TEST_F(HostEndToEndTest, LinesThatAreNotObjectsAreReportedByNumberAndSkipped) {
  const std::string good = JSONValue{{"aps", {{"alert", "Good"}}}}.dump();
  HostProcess::Result result =
      run({}, {good, "not json", "[1,2]", "\"text\"", "42", R"({"aps":)", good});
  EXPECT_EQ(result.exitStatus, 1);
  std::map<std::size_t, JSONValue> shown = byLine(result.lines);
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown.count(1), 1u);
  EXPECT_EQ(shown.count(7), 1u);
  for (int bad = 2; bad <= 6; ++bad) {
    EXPECT_NE(result.errorText.find("line " + std::to_string(bad) + ":"), std::string::npos)
        << "no error for line " << bad << " in: " << result.errorText;
  }
  EXPECT_EQ(result.errorText.find("line 1:"), std::string::npos) << result.errorText;
  EXPECT_EQ(result.errorText.find("line 7:"), std::string::npos) << result.errorText;
}

TEST_F(HostEndToEndTest, BlankLinesAreSkippedButStillCounted) {
  const std::string push = JSONValue{{"aps", {{"alert", "After blanks"}}}}.dump();
  HostProcess host(RAVELWICK_HOST_BINARY, {}, {"LANG=C"});
  // Blank, spaces, a tab, a CRLF blank, a CRLF push, and a last push with no
  // newline at all.
  ASSERT_TRUE(host.write("\n   \n\t\n\r\n" + push + "\r\n" + push));
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorText, "");
  std::map<std::size_t, JSONValue> shown = byLine(result.lines);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[5]["body"], "After blanks");
  EXPECT_EQ(shown[6]["body"], "After blanks");
}

TEST_F(HostEndToEndTest, InputLeftNonBlockingIsWaitedForNotTakenForItsEnd) {
  // A parent may hand over its pipe in non-blocking mode; the first push only
  // arrives after the host has started reading.
  const char* script =
      "import fcntl, os, sys\n"
      "fcntl.fcntl(0, fcntl.F_SETFL, fcntl.fcntl(0, fcntl.F_GETFL) | os.O_NONBLOCK)\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  // The script sets O_NONBLOCK on its standard input and then replaces itself with the host, which
  // inherits the pipe with the flag set. With -c, sys.argv[1] is the host binary, and the slice
  // passes that path on as the program's own name.
  HostProcess host("/usr/bin/python3", {"-c", script, RAVELWICK_HOST_BINARY}, {"LANG=C"});
  // Leaves time for the host to start and find the pipe empty. A non-blocking read then fails with
  // EAGAIN, while the end of input would return 0, and the host has to tell the two apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(host.writeLine(JSONValue{{"aps", {{"alert", "Late"}}}}.dump()));
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 0) << result.errorText;
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(JSONValue::parse(result.lines[0])["body"], "Late");
}

// A certificate block whose body is not a certificate.
std::string damagedCertificateFile() {
  // A static local is initialised once, so the first call writes the file and later calls just
  // return its path. The stream is a temporary, closed at the end of its statement, so the
  // contents are complete before the path is handed out.
  static const std::string path = [] {
    const std::string file = ::testing::TempDir() + "damaged-ca.pem";
    std::ofstream(file) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                           "-----END CERTIFICATE-----\n";
    return file;
  }();
  return path;
}

TEST_F(HostEndToEndTest, CommandLine) {
  struct Row {
    std::vector<std::string> arguments;
    int exitStatus;
    const char* inOutput;  // Expected in standard output (nullptr: output is empty).
    const char* inError;   // Expected in standard error (nullptr: error is empty).
  };
  // Nothing is written to the host, so an accepted command line ends with status 0 and shows
  // nothing, while one that cannot be used ends with 2 and an error naming the culprit. 1e10 and
  // nan are spellings that strtod would read as numbers, and they must be refused all the same.
  const std::vector<Row> rows = {
      {{}, 0, nullptr, nullptr},
      {{"--help"}, 0, "Usage: RavelwickWake", nullptr},
      {{"--bogus"}, 2, nullptr, "--bogus"},
      {{"extra"}, 2, nullptr, "extra"},
      {{"--ca-file", "/nonexistent/ca.pem"},
       2,
       nullptr,
       "/nonexistent/ca.pem' cannot be opened (No such file or directory); check the path"},
      {{"--ca-file", certificates().directory()}, 2, nullptr, "is a directory"},
      {{"--ca-file", certificates().loopback().privateKeyFile}, 2, nullptr, "holds no certificate"},
      {{"--ca-file", damagedCertificateFile()}, 2, nullptr, "has a damaged certificate block"},
      {{"--ca-file"}, 2, nullptr, "--ca-file"},
      {{"--expire-after"}, 2, nullptr, "--expire-after"},
      {{"--expire-after", "soon"}, 2, nullptr, "soon"},
      {{"--expire-after", "1e10"}, 2, nullptr, "1e10"},
      {{"--expire-after", "-1"}, 2, nullptr, "-1"},
      {{"--expire-after", "nan"}, 2, nullptr, "nan"},
      {{"--expire-after", "0.25", "--ca-file", certificates().authorityFile()},
       0,
       nullptr,
       nullptr},
  };
  for (const Row& row : rows) {
    std::string command;
    for (const std::string& argument : row.arguments) command += " " + argument;
    SCOPED_TRACE("RavelwickWake" + command);
    HostProcess host(RAVELWICK_HOST_BINARY, row.arguments, {"LANG=C"});
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, row.exitStatus);
    std::string output;
    for (const std::string& line : result.lines) output += line + "\n";
    // A null expectation means that the stream must be empty, not that it is ignored, so a message
    // on the wrong stream fails the row.
    if (row.inOutput) {
      EXPECT_NE(output.find(row.inOutput), std::string::npos) << output;
    } else {
      EXPECT_EQ(output, "");
    }
    if (row.inError) {
      EXPECT_NE(result.errorText.find(row.inError), std::string::npos) << result.errorText;
    } else {
      EXPECT_EQ(result.errorText, "");
    }
  }
}

TEST_F(HostEndToEndTest, AnUntrustedServerCertificateLeavesThePushUnchanged) {
  // The server would answer with 3 waiting, so an unchanged body shows that no answer was used,
  // and the request count at the end shows that the exchange stopped at the handshake. The failed
  // wake does not make the run fail: the exit status stays 0.
  WakeServer server(certificates().loopback(), {{"/three", {200, R"({"waiting":3})"}}});
  const JSONValue push = wakePush(server.origin("/three"), mutableAlert("Original"));
  HostProcess::Result result = run({}, {push.dump()});  // No --ca-file.
  EXPECT_EQ(result.exitStatus, 0);
  std::map<std::size_t, JSONValue> shown = byLine(result.lines);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[1]["via"], "extension");
  EXPECT_EQ(shown[1]["body"], "Original");
  EXPECT_EQ(server.requestsFor("/three").size(), 0u) << "a request got past the handshake";
}

TEST_F(HostEndToEndTest, EveryCaFileGivenIsTrusted) {
  // The server's root comes first or last among two; it is trusted either way.
  WakeServer server(certificates().loopback(), {{"/three", {200, R"({"waiting":3})"}}});
  const TestCertificates other;
  const JSONValue push = wakePush(server.origin("/three"), mutableAlert("Original"));
  // Both orders are needed: if just the last file given counted, the first order would fail, and
  // if just the first counted, the second would.
  for (const auto& files :
       {std::vector<std::string>{certificates().authorityFile(), other.authorityFile()},
        std::vector<std::string>{other.authorityFile(), certificates().authorityFile()}}) {
    HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", files[0], "--ca-file", files[1]},
                     {"LANG=C"});
    ASSERT_TRUE(host.writeLine(push.dump()));
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, 0) << result.errorText;
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(byLine(result.lines)[1]["body"], kThreeWaiting);
  }
}

// Reads the whole file unchanged, line ends included. A file that cannot be opened gives an empty
// string.
std::string contentsOf(const std::string& file) {
  std::ifstream input(file);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

TEST_F(HostEndToEndTest, EachCaFileIsReadOnceAtStartAndHandedToEveryExtension) {
  WakeServer server(certificates().loopback(), {{"/three", {200, R"({"waiting":3})"}}});
  const JSONValue push = wakePush(server.origin("/three"), mutableAlert("Original"));
  const std::string authority = contentsOf(certificates().authorityFile());
  // Holds the same authority in OpenSSL's TRUSTED CERTIFICATE form, which carries trust settings
  // next to the certificate.
  const std::string trusted = certificates().directory() + "/trusted-root.pem";
  std::ofstream(trusted) << trustedCertificateBlock(certificates().authorityFile(), NID_server_auth,
                                                    true);
  const std::string copy = certificates().directory() + "/deleted-root.pem";
  // Shared by the two pipe rows through the lambdas, which capture it by reference: prepare fills
  // it and afterStart closes the read end. The rows run one after the other, so they can use the
  // same variable.
  int pipeEnds[2] = {-1, -1};

  struct Row {
    const char* name;
    // The --ca-file argument, made ready before the phone starts.
    std::function<std::string()> prepare;
    // Once the phone has shown a push when `ordinaryFirst` (it has read its
    // command line by then), else once started: what it read is not needed
    // again.
    std::function<void()> afterStart;
    // An ordinary push first starts the phone's writer thread, so that the
    // extension is started by exec rather than by a fork of the phone.
    bool ordinaryFirst;
  };
  // A pipe holding the authority, named as <(cat ca.pem) names it.
  const auto pipeHoldingAuthority = [&] {
    EXPECT_EQ(::pipe(pipeEnds), 0);
    // Nobody reads the pipe yet, so the authority has to fit into the pipe's buffer, or this write
    // would block.
    EXPECT_EQ(::write(pipeEnds[1], authority.data(), authority.size()),
              static_cast<ssize_t>(authority.size()));
    ::close(pipeEnds[1]);
    // The path works in the host only if the descriptor is open there under the same number. Plain
    // pipe() sets no close-on-exec flag, so the read end can be inherited.
    return "/dev/fd/" + std::to_string(pipeEnds[0]);
  };
  // A pipe gives its bytes only once and a deleted file cannot be opened again. In those rows the
  // extension can know the authority only if the host kept what it read at the start and passed it
  // on.
  const std::vector<Row> rows = {
      {"TRUSTED CERTIFICATE block", [&] { return trusted; }, [] {}, false},
      {"a pipe, as <(cat ca.pem) gives", pipeHoldingAuthority, [&] { ::close(pipeEnds[0]); },
       false},
      {"a file deleted after start",
       [&] {
         std::ofstream(copy) << authority;
         return copy;
       },
       [&] { std::remove(copy.c_str()); }, true},
      {"a pipe, extension started by exec", pipeHoldingAuthority, [&] { ::close(pipeEnds[0]); },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", row.prepare()}, {"LANG=C"});
    std::map<std::size_t, JSONValue> shown;
    if (row.ordinaryFirst) {
      ASSERT_TRUE(host.writeLine(R"({"aps":{"alert":"plain"}})"));
      std::optional<std::string> line = host.readLine();
      ASSERT_TRUE(line);
      shown = byLine({*line});
    }
    // Comes before the wake push is written, so that the certificates used for that push cannot
    // have been read from the path afterwards. Closing the pipe here closes just the test's own
    // copy of the descriptor.
    row.afterStart();
    ASSERT_TRUE(host.writeLine(push.dump()));
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errorText, "");
    for (auto& [line, content] : byLine(result.lines)) shown[line] = std::move(content);
    const std::size_t wakeLine = row.ordinaryFirst ? 2 : 1;
    ASSERT_EQ(shown.count(wakeLine), 1u);
    EXPECT_EQ(shown[wakeLine]["body"], kThreeWaiting);
  }
}

TEST_F(HostEndToEndTest, TheSeenReportOnTheWire) {
  WakeServer server(certificates().loopback(), {{"/wire/prefix", {200, R"({"waiting":0})"}}});
  // The quotes, the backslash and the letters outside ASCII have to survive the JSON encoding of
  // the report, as does the slash in the id.
  const std::string device = "dev \"quoted\" \\ zażółć 日本";
  const std::string id = "receipt/42";
  HostProcess::Result result = run(
      trusting(), {wakePush(server.origin("/wire/prefix"), mutableAlert("B"), device, id).dump()});
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_EQ(result.lines.size(), 1u);

  std::vector<WakeServer::SeenRequest> requests = server.requestsFor("/wire/prefix");
  ASSERT_EQ(requests.size(), 1u);
  const WakeServer::SeenRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  // The path in the push's origin is kept, and the fixed part of the address is added after it.
  EXPECT_EQ(request.path, "/wire/prefix/api/v1/wake/seen");
  EXPECT_EQ(request.contentType, "application/json");
  std::optional<JSONValue> body = JSONSerialization::JSONObjectWithData(request.body);
  ASSERT_TRUE(body) << request.body;
  // Whole-object equality: the report holds these two members and nothing more.
  EXPECT_EQ(*body, (JSONValue{{"d", device}, {"r", id}}));
  // Compact: re-encoding either member order compactly gives the bytes sent.
  const std::string dFirst =
      "{\"d\":" + JSONValue(device).dump() + ",\"r\":" + JSONValue(id).dump() + "}";
  const std::string rFirst =
      "{\"r\":" + JSONValue(id).dump() + ",\"d\":" + JSONValue(device).dump() + "}";
  EXPECT_TRUE(request.body == dFirst || request.body == rFirst) << request.body;
}

// The Polish banners, read from the extension's own string catalog.
std::optional<std::pair<std::string, std::string>> polishBanners() {
  std::ifstream file(RAVELWICK_SOURCE_DIR "/RavelwickWake/Localizable.xcstrings");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::optional<JSONValue> catalog = JSONSerialization::JSONObjectWithData(text);
  // Covers a missing catalog as well, because a file that cannot be opened reads as empty text and
  // the reader refuses that.
  if (!catalog) return std::nullopt;
  // The catalog's keys are whole sentences. They can stand in a JSON pointer as they are because
  // they contain neither a slash nor a tilde, which would have to be written as ~1 and ~0.
  const JSONValue::json_pointer singular(
      "/strings/1 text is waiting to go out. Tap if it doesn't send by itself."
      "/localizations/pl/stringUnit/value");
  // Polish puts 3 in the "few" plural category.
  const JSONValue::json_pointer plural(
      "/strings/%lld texts are waiting to go out. Tap if they don't send by themselves."
      "/localizations/pl/variations/plural/few/stringUnit/value");
  if (!catalog->contains(singular) || !catalog->contains(plural)) return std::nullopt;
  std::string three = (*catalog)[plural].get<std::string>();
  const std::size_t specifier = three.find("%lld");
  if (specifier == std::string::npos) return std::nullopt;
  // Puts the count in place of the four characters of %lld, as the extension is expected to do for
  // 3 waiting texts.
  three.replace(specifier, 4, "3");
  return std::make_pair((*catalog)[singular].get<std::string>(), three);
}

TEST_F(HostEndToEndTest, BannersFollowTheLocale) {
  std::optional<std::pair<std::string, std::string>> expected = polishBanners();
  if (!expected) GTEST_SKIP() << "the string catalog has no Polish banners yet";
  WakeServer server(certificates().loopback(),
                    {{"/one", {200, R"({"waiting":1})"}}, {"/three", {200, R"({"waiting":3})"}}});
  // The first push expects the singular sentence and the second the "few" form, so this checks the
  // choice of plural as well as the language.
  HostProcess::Result result = run(trusting(),
                                   {wakePush(server.origin("/one"), mutableAlert("B")).dump(),
                                    wakePush(server.origin("/three"), mutableAlert("B")).dump()},
                                   {"LANG=pl_PL.UTF-8"});
  EXPECT_EQ(result.exitStatus, 0);
  std::map<std::size_t, JSONValue> shown = byLine(result.lines);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["body"], expected->first);
  EXPECT_EQ(shown[2]["body"], expected->second);
}

}  // namespace

namespace {

// The runtime of the extension alone: the test takes the phone's place, as
// the parent that holds the other end of the connection. Destroying it
// closes the connection, which ends the extension, and reaps it.
class ExtensionUnderTest {
 public:
  explicit ExtensionUnderTest(const std::string& authorityFile) {
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one recv. With close-on-exec
    // set, the child keeps only the copies that dup2 makes below, since dup2 does not pass the
    // flag on. If the phone's end leaked into the child, closing it here would not end the
    // connection.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("socketpair");
    }
    phone_ = ends[0];
    // The authority is handed over as the phone hands it: its certificates
    // in sealed memory at the trust descriptor.
    std::ifstream authority(authorityFile);
    const std::string pem((std::istreambuf_iterator<char>(authority)),
                          std::istreambuf_iterator<char>());
    std::string error;
    const int trust = SealedMemory::create("trust-anchors", pem, 10, error);
    if (trust < 0) throw std::runtime_error(error);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], ExtensionConnection::kDescriptor);
    posix_spawn_file_actions_adddup2(&actions, trust, ExtensionConnection::kTrustDescriptor);
    std::string program = RAVELWICK_HOST_BINARY;
    char* argv[] = {program.data(), nullptr};
    // Tells the program that it is to run as the extension: the value is the connection's
    // descriptor number, a colon and the process id of the parent. There are no arguments, and the
    // environment holds just this and the language.
    std::string connection = std::string(ExtensionConnection::kEnvironmentVariable) + "=" +
                             std::to_string(ExtensionConnection::kDescriptor) + ":" +
                             std::to_string(::getpid());
    std::string language = "LANG=C";
    char* environment[] = {connection.data(), language.data(), nullptr};
    // posix_spawn returns its error number instead of setting errno. The strings behind argv and
    // environment are locals that live until the constructor returns, so the pointers hold for the
    // call.
    const int spawned =
        ::posix_spawn(&child_, program.c_str(), &actions, nullptr, argv, environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    ::close(trust);
    // Checked after the clean-up, because the actions and this process's copies of the two
    // descriptors have to be released whether or not the child started. With those copies closed,
    // a recv here ends once the child is gone instead of waiting on.
    if (spawned != 0) throw std::runtime_error("posix_spawn");
  }
  // The close has to come before the wait. The extension runs until the connection ends, so
  // waiting first would hang.
  ~ExtensionUnderTest() {
    ::close(phone_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }

  void send(const std::optional<std::string>& message) {
    // A failed ASSERT returns from send() only, not from the test that called it; the test then
    // fails at its next receive or wait.
    ASSERT_TRUE(message);
    EXPECT_EQ(::send(phone_, message->data(), message->size(), 0), ssize_t(message->size()));
  }

  // The next delivery, or nothing after `timeout`.
  std::optional<ExtensionConnection::Delivery> receive(milliseconds timeout) {
    pollfd ready{phone_, POLLIN, 0};
    // Anything but 1 means a timeout or a failed poll, and both count as no delivery.
    if (::poll(&ready, 1, int(timeout.count())) != 1) return std::nullopt;
    // One byte more than the longest message allowed: recv cuts off what does not fit, so an
    // overlong message shows up as too long instead of passing for one of exactly the maximum
    // length.
    std::string buffer(ExtensionConnection::kMaximumMessageBytes + 1, '\0');
    const ssize_t got = ::recv(phone_, buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    return ExtensionConnection::decodeDelivery(std::string_view(buffer.data(), std::size_t(got)));
  }

 private:
  int phone_ = -1;
  pid_t child_ = -1;
};

// Builds the request that the phone would send for a push. The wake data travels in userInfo,
// while the body "sent" is what the tests expect back when nothing was rewritten. The identifier
// is the same each time, so deliveries are told apart by the number in Push.
std::shared_ptr<const UNNotificationRequest> pushRequest(const JSONValue& payload) {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("Ravelwick");
  content->setBody("sent");
  content->setUserInfo(payload);
  return std::make_shared<const UNNotificationRequest>("line-1", std::move(content));
}

TEST_F(HostEndToEndTest, TheRuntimeHandsEachPushsExchangeBackWithItsDelivery) {
  WakeServer server(certificates().loopback(),
                    {{"/answered", {200, R"({"waiting":3})"}},
                     {"/held", {200, R"({"waiting":1})", /*held=*/true}}});
  // One extension process serves both pushes below. It is declared after the server and so
  // destroyed first, which means that the process is gone before the server it talks to.
  ExtensionUnderTest extension(certificates().authorityFile());

  // Delivered from the task's completion, on the session's thread.
  extension.send(ExtensionConnection::encode(ExtensionConnection::Push{
      7, pushRequest(wakePush(server.origin("/answered"), mutableAlert("sent")))}));
  std::optional<ExtensionConnection::Delivery> answered = extension.receive(milliseconds(20000));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->id, 7u);
  EXPECT_EQ(answered->content->body(), kThreeWaiting);
  ASSERT_EQ(answered->tasks.size(), 1u);
  // A finished exchange: the delivery carries one task with one transaction, complete with status
  // and body and with an empty error.
  EXPECT_TRUE(answered->tasks[0].completed);
  ASSERT_EQ(answered->tasks[0].transactions.size(), 1u);
  const URLSessionTaskTransactionMetrics& exchange = answered->tasks[0].transactions[0];
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.url, server.origin("/answered") + "/api/v1/wake/seen");
  EXPECT_EQ(exchange.statusCode, 200);
  EXPECT_EQ(exchange.responseBody, R"({"waiting":3})");
  EXPECT_EQ(exchange.error, "");

  // Delivered when its time ran out, on the main thread, as the exchange is
  // cancelled: still running, or just ended, it says what it waited for.
  extension.send(ExtensionConnection::encode(ExtensionConnection::Push{
      8, pushRequest(wakePush(server.origin("/held"), mutableAlert("sent")))}));
  // The expiry must find an exchange under way, so the test waits until the request has reached
  // the server. Sent earlier, it could overtake the request and there might be no transaction to
  // look at.
  ASSERT_TRUE(server.waitForRequest("/held", milliseconds(20000)));
  extension.send(ExtensionConnection::encode(ExtensionConnection::Expire{8}));
  std::optional<ExtensionConnection::Delivery> expired = extension.receive(milliseconds(20000));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->id, 8u);
  // The body is the original because the held answer was not released, although it would have said
  // 1 waiting.
  EXPECT_EQ(expired->content->body(), "sent");
  ASSERT_EQ(expired->tasks.size(), 1u);
  ASSERT_EQ(expired->tasks[0].transactions.size(), 1u);
  const URLSessionTaskTransactionMetrics& held = expired->tasks[0].transactions[0];
  // The server has the request, so it is past the handshake: curl may not
  // yet have said that the request went out when the expiry is taken.
  const std::string phase = expired->tasks[0].completed
                                ? held.error.substr(held.error.find("waiting for ") + 12)
                                : held.waitingFor;
  // For a task that has ended, the phase is cut out of the error text: 12 is the length of
  // "waiting for ", so an error ending in "waiting for the answer" leaves "the answer". For one
  // still running it is the waitingFor field.
  EXPECT_TRUE(phase == "the answer" || phase == "the request to go out") << phase;
  EXPECT_TRUE(expired->tasks[0].transactions[0].url.ends_with("/held/api/v1/wake/seen"));
}

TEST(ExtensionRuntimeTest, TheRuntimeReleasesEachServiceOnceItDelivered) {
  // Each push has a service of its own; once it has delivered, nothing keeps
  // it. The last push reports how many services are alive, itself included.
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  // Adds the "misbehave" member only when asked, so push("") is an ordinary mutable push and
  // push("census") asks for the count.
  const auto push = [](const std::string& misbehave) {
    JSONValue payload{{"aps", mutableAlert("sent")}};
    if (!misbehave.empty()) payload["misbehave"] = misbehave;
    return payload.dump();
  };
  constexpr int kDelivered = 20;
  for (int index = 0; index < kDelivered; ++index) ASSERT_TRUE(host.writeLine(push("")));
  // Reading all twenty deliveries before the census is written matters: a service that is still
  // working would be counted as alive.
  for (int index = 0; index < kDelivered; ++index) ASSERT_TRUE(host.readLine());
  ASSERT_TRUE(host.writeLine(push("census")));
  HostProcess::Result result = host.finish();
  ASSERT_EQ(result.lines.size(), 1u) << result.errorText;
  const JSONValue census = JSONValue::parse(result.lines[0]);
  EXPECT_EQ(census["via"], "extension");
  // The one service left is the census's own. If the twenty before it had been kept, the count
  // would be 21.
  EXPECT_EQ(census["body"], "1 services alive");
}

}  // namespace
