// What a run reports for continuous integration: the gate's verdict on each
// push and on the run, and the JUnit report read back by a real JUnit
// consumer (npm's junit2json) and held against the lines the phone showed.
#include "phone/record/RunReport.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Foundation/JSONSerialization.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TemporaryFile.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WakeServer.h"

namespace {

using PushOutcome::Code;
using std::chrono::milliseconds;
using testing::HasSubstr;

// Both halves matter. The path to node is fixed at build time and may be empty, while the package
// is looked for on disk at run time, so a build that found node still counts as lacking the reader
// when the module's package.json can't be read.
bool junitReaderInstalled() {
  return !std::string(RAVELWICK_NODE).empty() &&
         ::access(RAVELWICK_JUNIT2JSON "/package.json", R_OK) == 0;
}

// The report at `path` as junit2json reads it; null, with the reason added
// as a test failure, when it does not read.
JSONValue readJUnit(const std::string& path) {
  // Only the report path is quoted for the shell, so a path holding a single quote would break the
  // command. The 2>&1 sends the script's errors down the same pipe, which is what lets a failed
  // read explain itself. It also means that a successful run must print nothing but its JSON.
  const std::string command = std::string(RAVELWICK_NODE) +
                              " " RAVELWICK_SOURCE_DIR
                              "/tests/support/read-junit.mjs " RAVELWICK_JUNIT2JSON " '" +
                              path + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string said;
  char buffer[4096];
  // Reads until the script closes its end, so a reply longer than the buffer is gathered whole,
  // and the script is not left blocked on a full pipe when pclose waits for it.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    said.append(buffer, got);
  }
  // pclose gives the script's wait status, or -1 if that can't be had, so a failed exit, a death
  // by signal and a lost child all count as an unread report. The report's own text is added to
  // the failure because the temporary file may be gone by the time someone looks.
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << said << "\n" << readFile(path);
    return nullptr;
  }
  return JSONValue::parse(said);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave only the helper, and the test would carry on. For the same reason it
// belongs in the body of a test, which returns void.
#define SKIP_WITHOUT_JUNIT_READER()                                                     \
  do {                                                                                  \
    if (!junitReaderInstalled()) GTEST_SKIP() << "node or junit2json is not installed"; \
  } while (false)

// ---- the verdict on one push ---------------------------------------------

struct VerdictRow {
  // Also becomes the end of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char* name;
  Code code;
  std::vector<std::string> warnings;
  bool failOnWarnings;
  const char* type;  // The failure's type; empty when the push passes.
  const char* message;
};
// GoogleTest finds this by argument lookup and uses it to print the parameter; without it a
// failing row would be shown as raw bytes.
void PrintTo(const VerdictRow& row, std::ostream* out) { *out << row.name; }

class Verdict : public testing::TestWithParam<VerdictRow> {};

TEST_P(Verdict, FailsAWakePushNotRewrittenAndWarningsWhenAsked) {
  const VerdictRow& row = GetParam();
  // The detail differs from every warning in the table, so the expected message tells which source
  // the failure was built from: "the detail" comes from the outcome, "slow; late" from the
  // warnings.
  PushOutcome::Outcome outcome{row.code, row.code == Code::rewritten ? "" : "the detail"};
  const std::optional<JUnitReport::Failure> failure =
      RunReport::failure(outcome, row.warnings, row.failOnWarnings);
  if (std::string(row.type).empty()) {
    // The streamed text is evaluated only when the expectation fails, which is when the optional
    // holds a value, so the dereference is sound.
    EXPECT_FALSE(failure) << failure->type;
    return;
  }
  // Must be an ASSERT, since the lines after it dereference the optional.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type, row.type);
  EXPECT_EQ(failure->message, row.message);
}

// The rows fix an order of choice. An outcome that fails by itself gives its own type and detail,
// whatever the warnings. Otherwise warnings fail the push, but only when failOnWarnings is set,
// and they are joined with "; ". That holds for an ordinary push too: it passes on its outcome,
// yet one warning, "odd", fails it under the flag.
INSTANTIATE_TEST_SUITE_P(
    Pushes, Verdict,
    testing::Values(
        VerdictRow{"Rewritten", Code::rewritten, {}, true, "", ""},
        VerdictRow{
            "Answered", Code::exchangeAnswered, {}, false, "exchange-answered", "the detail"},
        VerdictRow{"Stopped", Code::phoneStopped, {}, false, "phone-stopped", "the detail"},
        VerdictRow{"OrdinaryPushPasses", Code::notForExtension, {}, false, "", ""},
        // The server said nothing waits: the rule working, not a fault.
        VerdictRow{"NoneWaitingPasses", Code::noneWaiting, {}, false, "", ""},
        VerdictRow{
            "UnusableReplyFails", Code::replyUnusable, {}, false, "reply-unusable", "the detail"},
        VerdictRow{"WarningsIgnored", Code::rewritten, {"slow"}, false, "", ""},
        VerdictRow{
            "WarningsFail", Code::rewritten, {"slow", "late"}, true, "warning", "slow; late"},
        VerdictRow{
            "OrdinaryPushWithWarnings", Code::notForExtension, {"odd"}, true, "warning", "odd"},
        // The outcome names the push's failure before its warnings do.
        VerdictRow{"NotRewrittenWithWarnings",
                   Code::timeRanOut,
                   {"slow"},
                   true,
                   "time-ran-out",
                   "the detail"}),
    [](const testing::TestParamInfo<VerdictRow>& info) { return info.param.name; });

// A string is taken as it stands, an object with code and detail becomes "code: detail", and an
// object with only a code is kept as its compact JSON. A missing key, a value that is not an array
// and a line cut off mid-JSON each give an empty list, so a malformed line does not upset the
// report.
TEST(RunReportWarnings, AreTheTopLevelArrayOfTheShownLine) {
  const struct {
    const char* line;
    std::vector<std::string> warnings;
  } rows[] = {
      {R"({"line":1,"rewritten":true})", {}},
      {R"({"line":1,"warnings":[]})", {}},
      {R"({"line":1,"warnings":["slow answer",{"code":"x"}]})", {"slow answer", R"({"code":"x"})"}},
      {R"({"line":1,"warnings":[{"code":"receipt-repeated","detail":"seen before"}]})",
       {"receipt-repeated: seen before"}},
      // A push's own data may hold the word anywhere below the top.
      {R"({"line":1,"userInfo":{"warnings":["not the phone's"]}})", {}},
      {R"({"line":1,"warnings":"not an array"})", {}},
      {R"({"line":1,"warnings":["cut)", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(RunReport::warningsOf(row.line), row.warnings) << row.line;
}

// ---- the verdict on the run ----------------------------------------------

PushPayload::Origin line(std::size_t number) { return PushPayload::Origin{number, {}}; }
// A default outcome stands for success: the tests below count on it passing both gates.
const PushOutcome::Outcome kRewritten{};
const PushOutcome::Outcome kAnswered{Code::exchangeAnswered, "500"};
const PushOutcome::Outcome kOrdinary{Code::notForExtension, "no extension"};

// Every row shows the same three pushes, of which only the second fails the gate, so the rows
// differ just in what competes with that failure. A host status other than 0 is kept, so a run
// ended by SIGTERM still gives 128 + 15 = 143. A failed record outranks the gate, and counts even
// when the gate is off.
TEST(RunReportStatus, TheGateFailsOnlyARunThatWouldOtherwiseSucceed) {
  const struct {
    RunReport::Gate gate;
    int hostStatus;
    bool recordFailed;
    int status;
  } rows[] = {
      {RunReport::Gate::off, 0, false, 0},
      {RunReport::Gate::notRewritten, 0, false, RunReport::kGateFailedStatus},
      {RunReport::Gate::warnings, 0, false, RunReport::kGateFailedStatus},
      {RunReport::Gate::notRewritten, 128 + SIGTERM, false, 128 + SIGTERM},
      {RunReport::Gate::notRewritten, 1, false, 1},
      {RunReport::Gate::notRewritten, 0, true, RunReport::kRecordFailedStatus},
      {RunReport::Gate::off, 0, true, RunReport::kRecordFailedStatus},
  };
  for (const auto& row : rows) {
    std::string error;
    std::unique_ptr<RunReport> report = RunReport::open(row.gate, "", error);
    ASSERT_TRUE(report) << error;
    report->shown(line(1), kRewritten, milliseconds(3), R"({"line":1})");
    report->shown(line(2), kAnswered, milliseconds(4), R"({"line":2})");
    report->shown(line(3), kOrdinary, milliseconds(0), R"({"line":3})");
    EXPECT_EQ(report->exitStatus(row.hostStatus, row.recordFailed), row.status)
        << static_cast<int>(row.gate) << " " << row.hostStatus << " " << row.recordFailed;
  }
}

TEST(RunReportStatus, AllRewrittenPassesTheGate) {
  // Under the warnings gate this also shows that an empty warnings array is no warning, and that
  // an ordinary push does not count as one left unrewritten.
  for (const RunReport::Gate gate : {RunReport::Gate::notRewritten, RunReport::Gate::warnings}) {
    std::string error;
    std::unique_ptr<RunReport> report = RunReport::open(gate, "", error);
    report->shown(line(1), kRewritten, milliseconds(3), R"({"line":1,"warnings":[]})");
    report->shown(line(2), kOrdinary, milliseconds(0), R"({"line":2})");
    EXPECT_EQ(report->exitStatus(0, false), 0);
    EXPECT_EQ(report->gateSummary(), "");
  }
}

TEST(RunReportStatus, AWarningFailsTheGateOnlyWhenAskedFor) {
  // Both reports get the same outcome and the same line, so the gate alone accounts for the
  // different statuses.
  const std::string warned = R"({"line":1,"rewritten":true,"warnings":["slow answer"]})";
  std::string error;
  std::unique_ptr<RunReport> lenient = RunReport::open(RunReport::Gate::notRewritten, "", error);
  lenient->shown(line(1), kRewritten, milliseconds(3), warned);
  EXPECT_EQ(lenient->exitStatus(0, false), 0);
  std::unique_ptr<RunReport> strict = RunReport::open(RunReport::Gate::warnings, "", error);
  strict->shown(line(1), kRewritten, milliseconds(3), warned);
  EXPECT_EQ(strict->exitStatus(0, false), RunReport::kGateFailedStatus);
  // The wording follows the total and not the failing count: "1 of 1 push fails" here, but "1 of 3
  // pushes fail" in the phone's test below.
  EXPECT_EQ(strict->gateSummary(),
            "--strict=warnings: 1 of 1 push fails the gate: line 1 (warning)");
}

TEST(RunReportStatus, TheSummaryNamesABoundedNumberOfPushes) {
  std::string error;
  std::unique_ptr<RunReport> report = RunReport::open(RunReport::Gate::notRewritten, "", error);
  // The texts expected below spell out the numbers for a limit of 20: 25 numbered pushes and one
  // more make 26, 20 are named and 6 are left over. Changing kNamedPushes means changing those
  // texts as well.
  const std::size_t failing = RunReport::kNamedPushes + 5;
  for (std::size_t number = 1; number <= failing; ++number) {
    report->shown(line(number), kAnswered, milliseconds(1), "{}");
  }
  // This push has no line number, only an apns-id. It comes after the limit, so it shows up in the
  // total and in "6 more" but is not named.
  report->shown(PushPayload::Origin{0, "apns-9"}, PushOutcome::Outcome{Code::timeRanOut, "x"},
                milliseconds(1), "{}");
  const std::string summary = report->gateSummary();
  EXPECT_THAT(summary, HasSubstr("--strict: 26 of 26 pushes fail the gate: line 1 "
                                 "(exchange-answered), line 2 (exchange-answered)"));
  EXPECT_THAT(summary, HasSubstr("line 20 (exchange-answered) and 6 more"));
  EXPECT_THAT(summary, testing::Not(HasSubstr("line 21")));
}

// ---- the JUnit report ----------------------------------------------------

TEST(JUnitReportFile, IsWholeAfterEveryCaseAndReadsAsWritten) {
  SKIP_WITHOUT_JUNIT_READER();
  TemporaryFile file{"report.xml"};
  std::string error;
  std::unique_ptr<RunReport> report =
      RunReport::open(RunReport::Gate::warnings, file.path(), error);
  ASSERT_TRUE(report) << error;
  struct stat status {};
  ASSERT_EQ(::stat(file.path().c_str(), &status), 0);
  // The mask drops the file type and keeps the permission bits, special ones included. The report
  // must be readable and writable by its owner alone, as it carries text from the pushes.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  JSONValue read = readJUnit(file.path());
  // Opening already writes a complete document with no cases, so a run that ends before its first
  // push still leaves a report that reads.
  EXPECT_EQ(read["tests"], 0);

  // Markup, line ends, a control character and bytes that are not UTF-8, in
  // an apns-id, a detail and a warning, all of which come from outside.
  const std::string outside = "a<b>&\"c\"\nd\x01\xff";
  // XML 1.0 can't carry the control character \x01, even escaped, and \xff never occurs in UTF-8,
  // so each comes back as U+FFFD, the bytes EF BF BD. The markup and the line end must come back
  // unchanged.
  const std::string asRead = "a<b>&\"c\"\nd\xEF\xBF\xBD\xEF\xBF\xBD";
  report->shown(PushPayload::Origin{0, outside},
                PushOutcome::Outcome{Code::exchangeAnswered, outside}, milliseconds(1234), "{}");
  // Read between two pushes, while the report is still open: the file must be a whole document
  // after each case and not only at the end.
  read = readJUnit(file.path());
  ASSERT_EQ(read["tests"], 1);
  // The replace handler is needed because the warning holds a byte that is not UTF-8, on which a
  // strict dump would throw before the report saw the line.
  report->shown(line(2), kRewritten, milliseconds(7),
                JSONValue{{"line", 2}, {"warnings", {outside}}}.dump(
                    -1, ' ', false, JSONValue::error_handler_t::replace));
  report->shown(line(3), kOrdinary, milliseconds(0), "{}");
  read = readJUnit(file.path());
  EXPECT_EQ(read["tests"], 3);
  // One failure is the first push's outcome. The other is the rewritten second push, which fails
  // for its warning because the report was opened with the warnings gate.
  EXPECT_EQ(read["failures"], 2);
  const JSONValue& suite = read["testsuite"][0];
  EXPECT_EQ(suite["tests"], 3);
  EXPECT_EQ(suite["failures"], 2);
  const JSONValue& cases = suite["testcase"];
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0]["name"], "push " + asRead);
  EXPECT_EQ(cases[0]["classname"], "RavelwickWake.wake");
  // The report gives seconds, so 1234 ms reads as 1.234.
  EXPECT_EQ(cases[0]["time"], 1.234);
  EXPECT_EQ(cases[0]["failure"][0]["type"], "exchange-answered");
  EXPECT_EQ(cases[0]["failure"][0]["message"], asRead);
  EXPECT_EQ(cases[1]["name"], "line 2");
  EXPECT_EQ(cases[1]["failure"][0]["type"], "warning");
  EXPECT_THAT(cases[1]["system-out"][0].get<std::string>(), HasSubstr("warning: a<b>&"));
  EXPECT_EQ(cases[2]["classname"], "RavelwickWake.ordinary");
  EXPECT_FALSE(cases[2].contains("failure"));
}

// On Linux /dev/full opens normally and fails each write with ENOSPC. Opening a report must
// therefore write to the file and check the result, not just obtain a descriptor.
TEST(JUnitReportFile, AFileThatTakesNoWritesIsRefused) {
  std::string error;
  EXPECT_FALSE(RunReport::open(RunReport::Gate::off, "/dev/full", error));
  EXPECT_THAT(error, HasSubstr("No space left on device"));
}

// ---- from the phone ------------------------------------------------------

class ReportFromThePhone : public testing::Test {
 protected:
  // Made once for the suite and shared by its tests; the fixture owns the pointer and frees it in
  // TearDownTestSuite.
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  static std::string wakePush(const std::string& origin) {
    return JSONValue{{"aps", {{"alert", {{"body", "Ready"}}}, {"mutable-content", 1}}},
                     {"rvk", "wake"},
                     {"o", origin},
                     {"d", "device-1"},
                     {"r", "receipt-1"}}
        .dump();
  }
  static TestCertificates* certificates_;
  // New for each test, but shared by all rows of the first test below. Each run there must replace
  // the report of the one before: the rows expect 2, 3 and then 1 case.
  TemporaryFile file_{"report.xml"};
};
TestCertificates* ReportFromThePhone::certificates_ = nullptr;

// The gate's status for each mix of pushes, and the JUnit report against
// the lines the phone wrote: a case per line, its name, kind, time and
// failure as the line says.
TEST_F(ReportFromThePhone, TheGateAndTheReportAgreeWithTheShownLines) {
  WakeServer server(certificates_->loopback(),
                    {{"/ok", {200, R"({"waiting":3})"}}, {"/boom", {500, R"({"error":"boom"})"}}});
  const std::string ordinary = R"({"aps":{"alert":"not for the extension"}})";
  const struct {
    const char* name;
    std::vector<std::string> pushes;
    std::vector<std::string> gate;
    int status;
    const char* said;
  } rows[] = {
      {"AllRewritten", {wakePush(server.origin("/ok")), ordinary}, {"--strict"}, 0, ""},
      {"OneNotRewritten",
       {wakePush(server.origin("/ok")), wakePush(server.origin("/boom")), ordinary},
       {"--strict"},
       3,
       "--strict: 1 of 3 pushes fail the gate: line 2 (exchange-answered)"},
      {"GateOff", {wakePush(server.origin("/boom"))}, {}, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments{"--ca-file", certificates_->authorityFile(), "--junit",
                                       file_.path()};
    arguments.insert(arguments.end(), row.gate.begin(), row.gate.end());
    HostProcess host(RAVELWICK_HOST_BINARY, arguments);
    for (const std::string& push : row.pushes) ASSERT_TRUE(host.writeLine(push));
    HostProcess::Result result = host.finish(milliseconds(30000));
    EXPECT_EQ(result.exitStatus, row.status) << result.errorText;
    if (std::string(row.said).empty()) {
      // A run that passes, or has no gate, must not mention the gate in its error output at all.
      EXPECT_THAT(result.errorText, testing::Not(HasSubstr("--strict")));
    } else {
      EXPECT_THAT(result.errorText, HasSubstr(row.said));
    }
    // Goes on to the next row instead of skipping the test, so the exit status and the gate's
    // message are still checked where the reader is not installed.
    if (!junitReaderInstalled()) continue;
    const JSONValue read = readJUnit(file_.path());
    // Both sizes are asserted before the loop, which uses one index for the lines and the cases.
    ASSERT_EQ(result.lines.size(), row.pushes.size());
    const JSONValue& cases = read["testsuite"][0]["testcase"];
    ASSERT_EQ(cases.size(), result.lines.size());
    std::size_t failures = 0;
    for (std::size_t index = 0; index < cases.size(); ++index) {
      const JSONValue shown = JSONValue::parse(result.lines[index]);
      const JSONValue& testCase = cases[index];
      EXPECT_EQ(testCase["name"], "line " + std::to_string(shown["line"].get<int>()));
      // Seconds times 1000 may land just beside a whole number in floating point, so the product
      // is rounded before it is compared with the line's milliseconds.
      EXPECT_EQ(std::lround(testCase["time"].get<double>() * 1000), shown["elapsedMs"]);
      // A rewritten push need not have a "why", so its presence is tested before its code is read.
      const bool ordinaryPush =
          shown.contains("why") && shown["why"]["code"] == "not-for-extension";
      EXPECT_EQ(testCase["classname"],
                ordinaryPush ? "RavelwickWake.ordinary" : "RavelwickWake.wake");
      // The gate plays no part here: in the GateOff row the push to /boom is still a failure in
      // the report, though the run exits with 0.
      if (shown["rewritten"] == true || ordinaryPush) {
        EXPECT_FALSE(testCase.contains("failure")) << testCase.dump();
        continue;
      }
      ++failures;
      ASSERT_TRUE(testCase.contains("failure")) << testCase.dump();
      EXPECT_EQ(testCase["failure"][0]["type"], shown["why"]["code"]);
      EXPECT_EQ(testCase["failure"][0]["message"], shown["why"]["detail"]);
    }
    EXPECT_EQ(read["tests"], cases.size());
    EXPECT_EQ(read["failures"], failures);
  }
}

TEST_F(ReportFromThePhone, IsWholeAfterAStopSignalMidExchange) {
  WakeServer server(certificates_->loopback(), {{"/held", {200, R"({"waiting":3})", true}}});
  HostProcess host(RAVELWICK_HOST_BINARY, {"--ca-file", certificates_->authorityFile(), "--junit",
                                           file_.path(), "--strict"});
  ASSERT_TRUE(host.writeLine(R"({"aps":{"alert":"first"}})"));
  // Waiting for the first push's line settles it before the second is sent, so the signal can only
  // interrupt the second.
  ASSERT_TRUE(host.readLine());
  ASSERT_TRUE(host.writeLine(wakePush(server.origin("/held"))));
  // Without this wait the signal could arrive before the exchange had begun, and the test would no
  // longer cover a stop in the middle of one.
  ASSERT_TRUE(server.waitForRequest("/held", milliseconds(10000)));
  host.signal(SIGTERM);
  // The interrupted push still gets its line.
  EXPECT_TRUE(host.readLine());
  // The signal's status, 143, wins over the gate's, but the gate's summary is still written and
  // names the stopped push.
  EXPECT_EQ(host.waitForExit(), 128 + SIGTERM) << host.errorText();
  EXPECT_THAT(host.errorText(), HasSubstr("line 2 (phone-stopped)"));
  // Placed after the checks on the process, so that those run even without the reader.
  SKIP_WITHOUT_JUNIT_READER();
  const JSONValue read = readJUnit(file_.path());
  EXPECT_EQ(read["tests"], 2);
  EXPECT_EQ(read["failures"], 1);
  EXPECT_EQ(read["testsuite"][0]["testcase"][1]["failure"][0]["type"], "phone-stopped");
}

TEST_F(ReportFromThePhone, AFileThatTakesNoWritesIsRefusedAtStart) {
  HostProcess host(RAVELWICK_HOST_BINARY, {"--junit", "/dev/full"});
  HostProcess::Result result = host.finish();
  // Refused before any push is sent, with a status of its own: the gate's failure gives 3 in the
  // test above.
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_THAT(result.errorText, HasSubstr("--junit '/dev/full': No space left on device"));
}

}  // namespace
