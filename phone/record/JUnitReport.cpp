#include "phone/record/JUnitReport.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include "phone/output/StandardError.h"
#include "platform/Foundation/BundleVersion.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr char kTail[] = "</testsuite>\n</testsuites>\n";
// What replaces a byte that is not UTF-8, or a character XML 1.0 has no
// place for even escaped (most control characters): U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
// not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t index = 1; index < length; ++index) {
    if ((byte(index) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(index) & 0x3F);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE || value == 0xFFFF) {
    return 0;
  }
  return length;
}

// `text` as XML character data or an attribute's value (quoted with '"'):
// markup characters escaped, line ends kept as character references so that
// an attribute keeps them, anything XML cannot carry replaced.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = sequenceLength(text);
    if (length == 0) {
      out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    if (length == 1) {
      const char c = text.front();
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\n':
          out += "&#10;";
          break;
        case '\r':
          out += "&#13;";
          break;
        case '\t':
          out += "&#9;";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += kReplacement;
          } else {
            out += c;
          }
      }
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

// Seconds with milliseconds, as JUnit's "time" attributes are written.
std::string seconds(std::chrono::milliseconds time) {
  const long long milliseconds = std::max<long long>(0, time.count());
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", milliseconds / 1000, milliseconds % 1000);
  return text;
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// The head with the run's totals. Every element's start tag is padded with
// spaces to the width of its largest totals, so that the head keeps its
// length as the totals grow and is rewritten in place.
std::string head(std::size_t cases, std::size_t failures, std::chrono::milliseconds time,
                 const std::string& timestamp) {
  const auto totals = [&](std::size_t tests, std::size_t failed, const std::string& duration) {
    return " tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failed) +
           "\" errors=\"0\" skipped=\"0\" time=\"" + duration + "\"";
  };
  const std::string widest =
      totals(std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(),
             seconds(std::chrono::milliseconds::max()));
  std::string these = totals(cases, failures, seconds(time));
  these.append(widest.size() - these.size(), ' ');
  const std::string name = std::string(" name=\"") + kBundleName + "\"";
  return kDeclaration + ("<testsuites" + name + these + ">\n") +
         ("<testsuite" + name + these + " timestamp=\"" + timestamp +
          "\" hostname=\"localhost\">\n");
}

}  // namespace

std::unique_ptr<JUnitReport> JUnitReport::open(const std::string& path, std::string& error,
                                               std::function<Clock::time_point()> clock) {
  const std::string timestamp = localTimestamp();
  std::unique_ptr<DurableDocument> document = DurableDocument::create(
      path, head(0, 0, std::chrono::milliseconds(0), timestamp), kTail, error);
  if (!document) return nullptr;
  return std::unique_ptr<JUnitReport>(
      new JUnitReport(std::move(document), path, std::move(clock), timestamp));
}

JUnitReport::JUnitReport(std::unique_ptr<DurableDocument> document, std::string path,
                         std::function<Clock::time_point()> clock, std::string timestamp)
    : document_(std::move(document)),
      path_(std::move(path)),
      clock_(std::move(clock)),
      start_(clock_()),
      timestamp_(std::move(timestamp)) {}

void JUnitReport::add(const Case& testCase) {
  if (document_->failed()) return;
  std::string text = "<testcase name=\"" + escaped(testCase.name) + "\" classname=\"" +
                     kBundleName + "." + escaped(testCase.kind) + "\" time=\"" +
                     seconds(testCase.time) + "\"";
  if (!testCase.failure && testCase.warnings.empty()) {
    text += "/>\n";
  } else {
    text += ">";
    if (testCase.failure) {
      text += "<failure type=\"" + escaped(testCase.failure->type) + "\" message=\"" +
              escaped(testCase.failure->message) + "\"/>";
    }
    if (!testCase.warnings.empty()) {
      text += "<system-out>";
      for (const std::string& warning : testCase.warnings) {
        text += "warning: " + escaped(warning) + "&#10;";
      }
      text += "</system-out>";
    }
    text += "</testcase>\n";
  }
  const std::size_t failures = failures_ + (testCase.failure ? 1 : 0);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - start_);
  // The case first, then the totals that count it: a reader between the two
  // writes finds a whole report whose totals are one case behind.
  if (!document_->append(text) ||
      !document_->replaceHead(head(cases_ + 1, failures, elapsed, timestamp_))) {
    stderrPrintf("RavelwickWake: cannot write %s: %s; no more test cases are recorded\n",
                 path_.c_str(), document_->error().c_str());
    return;
  }
  ++cases_;
  failures_ = failures;
}
