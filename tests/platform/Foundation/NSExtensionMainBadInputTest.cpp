// Hostile input to the host binary: lines far past the length bound, invalid
// UTF-8, nesting deep enough to exhaust a recursive parser, raw NUL bytes.
// Each bad line is reported on standard error with its line number and
// skipped; every good push around it is still shown exactly once; the host
// neither crashes nor holds a hostile line in memory.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "phone/host/PushPayload.h"
#include "platform/Foundation/JSONSerialization.h"
#include "tests/support/HostProcess.h"
#include "tests/support/ProcessStatus.h"

namespace {

using namespace std::string_literals;

constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr std::size_t kBound = PushPayload::kMaximumBytes;

std::string ordinaryPush(const std::string& body) {
  return JSONValue{{"aps", {{"alert", body}}}}.dump();
}

// A push that reaches the extension but is no wake push: it comes back
// through the extension unchanged, with no traffic.
std::string extensionPush(const std::string& body) {
  return JSONValue{{"aps", {{"alert", {{"body", body}}}, {"mutable-content", 1}}}}.dump();
}

// An object exactly `length` bytes long, padded with spaces inside.
std::string objectOfLength(std::size_t length) {
  std::string line = ordinaryPush("padded");
  line.insert(1, length - line.size(), ' ');
  return line;
}

std::string nestedObjects(std::size_t depth) {
  std::string line;
  for (std::size_t level = 1; level < depth; ++level) line += "{\"a\":";
  line += "{}";
  for (std::size_t level = 1; level < depth; ++level) line += "}";
  return line;
}

std::string largeArray() {
  std::string line = "[1";
  while (line.size() < 30000) line += ",1";
  return line + "]";
}

struct Line {
  std::string bytes;
  // Empty for a line that must be shown; otherwise a part of its error.
  std::string error;
};

TEST(NSExtensionMainBadInputTest, BadLinesAreReportedAndSkippedWhileEveryOtherPushIsShown) {
  // Parts of the reasons the host gives; each error also names its line.
  const std::string tooLong = "longer than " + std::to_string(kBound) + " bytes";
  const std::string overLimit = "over the push service's limit of 4096 bytes";
  const std::string notJSON = "not valid JSON";
  const std::string tooDeep = "nested deeper than " + std::to_string(PushPayload::kMaximumDepth);
  const std::string hasNUL = "NUL byte";
  const std::string notAnObject = "not a JSON object";
  const std::vector<Line> table = {
      {ordinaryPush("first"), ""},
      // Length: the push service's payload limit itself is accepted, one
      // byte more is not; the line bound refuses longer lines unread, and a
      // 10 MiB line is skipped without being held.
      {objectOfLength(PushPayload::kMaximumDeliveredBytes), ""},
      {objectOfLength(PushPayload::kMaximumDeliveredBytes + 1), overLimit},
      {objectOfLength(kBound), overLimit},
      {objectOfLength(kBound + 1), tooLong},
      {"{\"aps\":{\"alert\":\"" + std::string(10 * kMiB, 'x') + "\"}}", tooLong},
      {std::string(10 * kMiB, '['), tooLong},
      {extensionPush("after the huge lines"), ""},
      // Nesting: 100,000 levels is refused by length, 32,000 levels (just
      // inside the length bound) and 6,400 nested objects by depth, before
      // a recursive descent could run out of stack; the deepest accepted
      // payload is still shown.
      {std::string(100000, '[') + std::string(100000, ']'), tooLong},
      {std::string(32000, '[') + std::string(32000, ']'), notAnObject},
      {nestedObjects(32000 / 5), tooDeep},
      {nestedObjects(PushPayload::kMaximumDepth + 1), tooDeep},
      {nestedObjects(PushPayload::kMaximumDepth), ""},
      // Not UTF-8: a stray continuation byte, an overlong slash, an encoded
      // surrogate, a truncated sequence, and an escaped lone surrogate.
      {"{\"aps\":{\"alert\":\"\xff\xfe\"}}", notJSON},
      {"{\"aps\":{\"alert\":\"\xc0\xaf\"}}", notJSON},
      {"{\"aps\":{\"alert\":\"\xed\xa0\x80\"}}", notJSON},
      {"{\"aps\":{\"alert\":\"\xe6\x97\"}}", notJSON},
      {"{\"aps\":{\"alert\":\"\\ud800\"}}", notJSON},
      {extensionPush("after bad UTF-8 \xe6\x97\xa5"), ""},
      // NUL bytes: raw inside a text, after an object, alone; escaped, a
      // NUL is an ordinary character and the push is shown.
      {"{\"aps\":{\"alert\":\"a\0b\"}}"s, hasNUL},
      {"{\"aps\":{\"alert\":\"x\"}}\0"s, hasNUL},
      {"\0\0\0"s, hasNUL},
      {"{\"aps\":{\"alert\":\"a\\u0000b\"}}", ""},
      // Not an object, the hostile way: a large array, a number that does
      // not fit a double.
      {largeArray(), notAnObject},
      {"{\"aps\":{\"alert\":\"n\",\"badge\":1e400}}", notJSON},
      {extensionPush("last"), ""},
  };

  HostProcess host(RAVELWICK_HOST_BINARY, {});
  std::size_t expectedShown = 0;
  for (const Line& line : table) {
    ASSERT_TRUE(host.writeLine(line.bytes, HostProcess::Timeout(60000)));
    if (line.error.empty()) ++expectedShown;
  }
  // The last push carries no newline: the end of input ends it.
  const std::string unterminated = ordinaryPush("unterminated");
  ASSERT_TRUE(host.write(unterminated));

  std::map<std::size_t, JSONValue> shown;
  auto collect = [&shown](const std::string& text) {
    std::optional<JSONValue> line = JSONSerialization::JSONObjectWithData(text);
    ASSERT_TRUE(line && line->is_object()) << text.substr(0, 200);
    const std::size_t number = (*line)["line"].get<std::size_t>();
    EXPECT_EQ(shown.count(number), 0u) << "line " << number << " shown twice";
    shown[number] = std::move(*line);
  };
  for (std::size_t index = 0; index < expectedShown; ++index) {
    std::optional<std::string> text = host.readLine(HostProcess::Timeout(30000));
    ASSERT_TRUE(text) << "only " << index << " of " << expectedShown << " pushes shown";
    collect(*text);
  }
  // Read while the host still runs: its peak covers every line above.
  const std::optional<std::size_t> peak = ProcessStatus::peakResidentBytes(host.pid());
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, ProcessStatus::kPeakResidentBound);

  HostProcess::Result result = host.finish(HostProcess::Timeout(30000));
  for (const std::string& text : result.lines) collect(text);
  EXPECT_EQ(result.exitStatus, 1);  // Some line was bad.

  for (std::size_t index = 0; index < table.size(); ++index) {
    const std::size_t number = index + 1;
    const Line& line = table[index];
    const std::string marker = "line " + std::to_string(number) + ": ";
    const std::size_t reported = result.errorText.find(marker);
    if (line.error.empty()) {
      EXPECT_EQ(shown.count(number), 1u) << "line " << number << " not shown";
      EXPECT_EQ(reported, std::string::npos) << result.errorText;
      if (shown.count(number) == 1 && line.bytes.size() < 1000) {
        EXPECT_EQ(shown[number]["userInfo"], JSONValue::parse(line.bytes)) << "line " << number;
      }
    } else {
      EXPECT_EQ(shown.count(number), 0u) << "bad line " << number << " shown";
      ASSERT_NE(reported, std::string::npos) << "no error for line " << number;
      const std::string message =
          result.errorText.substr(reported, result.errorText.find('\n', reported) - reported);
      EXPECT_NE(message.find(line.error), std::string::npos) << message;
    }
  }
  EXPECT_EQ(shown.count(table.size() + 1), 1u) << "the unterminated last line was not shown";
  EXPECT_EQ(shown.size(), expectedShown + 1);
}

}  // namespace
