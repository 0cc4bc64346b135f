// The command line as parsed: each GNU form accepted with the value it sets,
// each mistake refused with the one line that names the option and what is
// wrong with it.

#include "phone/cli/HostOptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace {

// A readable file and a path that names nothing, in a directory of the
// test's own.
class Files {
 public:
  // The template is a writable array because mkdtemp replaces the six X characters in place. The
  // resulting path is copied into directory_, which outlives the array.
  Files() {
    char pattern[] = "/tmp/host-options-test.XXXXXX";
    directory_ = ::mkdtemp(pattern);
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before any row hands its path to the parser. It holds a PEM heading and no certificate,
    // so the accepted rows that use it also show that parsing does not look for a usable key or
    // certificate inside.
    std::ofstream(readable()) << "-----BEGIN CERTIFICATE-----\n";
  }
  // The file goes first because rmdir removes only an empty directory. Any test that adds a file
  // here has to remove it again, as the locked-file test does.
  ~Files() {
    std::remove(readable().c_str());
    ::rmdir(directory_.c_str());
  }
  std::string readable() const { return directory_ + "/file.pem"; }
  // Nothing in these tests creates this file, so opening it fails with the system's "No such file
  // or directory", the ending the missing-file rows expect.
  std::string missing() const { return directory_ + "/none.pem"; }
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

// The directory is made on the first call and then shared by all callers, so a path put into a
// row's arguments and the same path in its expected message agree. It stays until the static is
// destroyed at normal program exit, after the tests have run.
const Files& files() {
  static const Files instance;
  return instance;
}

// 64 hexadecimal digits, the length --device-token demands. It is one 32-digit string written
// twice; the TokenTooShort row passes a single half.
constexpr char kToken[] = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";

// Every push-service option, usable as far as parsing goes, with `changes`
// (option, value) replacing or adding to them.
std::vector<std::string> pushService(const std::vector<std::string>& changes = {}) {
  // Options stand at even indexes, each with its value right after it. The loop below and
  // joinedByEquals step by two and depend on that, so a flag without a value would shift every
  // later pair.
  std::vector<std::string> arguments = {
      "--apns",     "127.0.0.1:2197",   "--apns-certificate", files().readable(),
      "--apns-key", files().readable(), "--device-token",     kToken,
      "--topic",    "com.example.app",  "--provider-key",     files().readable(),
      "--key-id",   "ABC123DEFG",       "--team-id",          "DEF123GHIJ"};
  for (std::size_t index = 0; index + 1 < changes.size(); index += 2) {
    bool replaced = false;
    for (std::size_t at = 0; at < arguments.size(); at += 2) {
      if (arguments[at] == changes[index]) {
        arguments[at + 1] = changes[index + 1];
        replaced = true;
      }
    }
    if (!replaced) arguments.insert(arguments.end(), {changes[index], changes[index + 1]});
  }
  return arguments;
}

// "--option=value" for each pair of `arguments`.
std::vector<std::string> joinedByEquals(const std::vector<std::string>& arguments) {
  // The pairs become half as many words: "--apns", "[::1]:0" turns into the single
  // "--apns=[::1]:0". The eight pairs of pushService() thus give eight arguments.
  std::vector<std::string> joined;
  for (std::size_t index = 0; index + 1 < arguments.size(); index += 2) {
    joined.push_back(arguments[index] + "=" + arguments[index + 1]);
  }
  return joined;
}

struct Accepted {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> arguments;
  // Runs only once parsing has succeeded. Each row looks at the fields its own arguments should
  // have set, so other fields go unchecked.
  std::function<void(const HostOptions&)> check;
};
// GoogleTest finds this overload by the argument's type and prints the row's name with it;
// otherwise it would show the struct as raw bytes.
void PrintTo(const Accepted& row, std::ostream* out) { *out << row.name; }

class HostOptionsAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(HostOptionsAccepted, SetsWhatTheOptionSays) {
  std::variant<HostOptions, std::string> parsed = parseHostOptions(GetParam().arguments);
  // The parser's message is read only when the assertion fails, which is when the variant holds
  // the string. Reading it after a success would throw std::bad_variant_access.
  ASSERT_TRUE(std::holds_alternative<HostOptions>(parsed)) << std::get<std::string>(parsed);
  // An ASSERT inside a check returns from that lambda alone, not from this test, so the check has
  // to stay the last step here.
  GetParam().check(std::get<HostOptions>(parsed));
}

using Seconds = std::chrono::duration<double>;

// Seconds counts in double, so a fraction lost on the way would show: "2.5" must not come back as
// 2. Memory limits are compared in bytes: 0.0625 MiB is 65536 bytes, or 64u << 10. "--expire"
// works because it begins just one option's name. HelpBeforeAMistake pins that an unknown option
// after --help does not turn the result into an error.
INSTANTIATE_TEST_SUITE_P(
    Forms, HostOptionsAccepted,
    testing::Values(
        Accepted{"Nothing",
                 {},
                 [](const HostOptions& o) {
                   EXPECT_FALSE(o.help || o.version || o.verbose || o.pushService);
                   EXPECT_EQ(o.harFile, "");
                 }},
        Accepted{"ValueAsNextArgument",
                 {"--expire-after", "5"},
                 [](const HostOptions& o) { EXPECT_EQ(Seconds(o.host.expireAfter).count(), 5); }},
        Accepted{"ValueAfterEquals",
                 {"--expire-after=2.5"},
                 [](const HostOptions& o) { EXPECT_EQ(Seconds(o.host.expireAfter).count(), 2.5); }},
        Accepted{"UniqueAbbreviation",
                 {"--expire=7"},
                 [](const HostOptions& o) { EXPECT_EQ(Seconds(o.host.expireAfter).count(), 7); }},
        Accepted{"LastOneCounts",
                 {"--expire-after", "1", "--expire-after", "9"},
                 [](const HostOptions& o) { EXPECT_EQ(Seconds(o.host.expireAfter).count(), 9); }},
        Accepted{"DoubleDashEndsTheOptions",
                 {"--expire-after", "3", "--"},
                 [](const HostOptions& o) { EXPECT_EQ(Seconds(o.host.expireAfter).count(), 3); }},
        Accepted{"MemoryLimitInMiB",
                 {"--memory-limit=16"},
                 [](const HostOptions& o) { EXPECT_EQ(o.host.memoryLimitBytes, 16u << 20); }},
        Accepted{"SmallestMemoryLimit",
                 {"--memory-limit", "0.0625"},
                 [](const HostOptions& o) { EXPECT_EQ(o.host.memoryLimitBytes, 64u << 10); }},
        Accepted{"LargestMemoryLimit",
                 {"--memory-limit", "65536"},
                 [](const HostOptions& o) {
                   // 65536 MiB is 2^16 times 2^20, or 2^36 bytes. The 64 is widened before the
                   // shift because the result does not fit a 32-bit int.
                   EXPECT_EQ(o.host.memoryLimitBytes, std::size_t{64} << 30);
                 }},
        Accepted{"Har",
                 {"--har", "out.har"},
                 [](const HostOptions& o) { EXPECT_EQ(o.harFile, "out.har"); }},
        Accepted{"HarAfterEquals",
                 {"--har=out.har"},
                 [](const HostOptions& o) { EXPECT_EQ(o.harFile, "out.har"); }},
        Accepted{"JUnit",
                 {"--junit", "report.xml"},
                 [](const HostOptions& o) {
                   EXPECT_EQ(o.junitFile, "report.xml");
                   // Asking for a report must not by itself switch on the gate, which the --strict
                   // rows set.
                   EXPECT_EQ(o.gate, RunReport::Gate::off);
                 }},
        Accepted{"Strict",
                 {"--strict"},
                 [](const HostOptions& o) { EXPECT_EQ(o.gate, RunReport::Gate::notRewritten); }},
        Accepted{"StrictWarnings",
                 {"--strict=warnings"},
                 [](const HostOptions& o) { EXPECT_EQ(o.gate, RunReport::Gate::warnings); }},
        // An optional value is only ever given after '=': the next word is
        // not taken as one.
        Accepted{"StrictBeforeAnotherOption",
                 {"--strict", "--verbose"},
                 [](const HostOptions& o) {
                   // Both checks are needed: the gate shows that --strict kept its default
                   // meaning, and verbose shows that the following word was still parsed as an
                   // option of its own.
                   EXPECT_EQ(o.gate, RunReport::Gate::notRewritten);
                   EXPECT_TRUE(o.verbose);
                 }},
        Accepted{
            "VerboseLong", {"--verbose"}, [](const HostOptions& o) { EXPECT_TRUE(o.verbose); }},
        Accepted{"VerboseShort", {"-v"}, [](const HostOptions& o) { EXPECT_TRUE(o.verbose); }},
        Accepted{"HelpLong", {"--help"}, [](const HostOptions& o) { EXPECT_TRUE(o.help); }},
        Accepted{"HelpShort", {"-h"}, [](const HostOptions& o) { EXPECT_TRUE(o.help); }},
        Accepted{"ShortOptionsTogether",
                 {"-vh"},
                 [](const HostOptions& o) { EXPECT_TRUE(o.verbose && o.help); }},
        Accepted{"HelpBeforeAMistake",
                 {"--help", "--bogus"},
                 [](const HostOptions& o) { EXPECT_TRUE(o.help); }},
        Accepted{"Version", {"--version"}, [](const HostOptions& o) { EXPECT_TRUE(o.version); }},
        Accepted{"PushService", pushService(),
                 [](const HostOptions& o) {
                   // Stops the check here when no push-service options were set, since the lines
                   // below dereference them.
                   ASSERT_TRUE(o.pushService);
                   EXPECT_EQ(o.pushService->address, "127.0.0.1");
                   EXPECT_EQ(o.pushService->port, 2197);
                   EXPECT_EQ(o.pushService->deviceToken, kToken);
                   EXPECT_EQ(o.pushService->teamId, "DEF123GHIJ");
                 }},
        Accepted{"PushServiceAfterEquals", joinedByEquals(pushService({"--apns", "[::1]:0"})),
                 [](const HostOptions& o) {
                   ASSERT_TRUE(o.pushService);
                   // The brackets only separate an IPv6 address from the port and are not kept.
                   // Port 0 is a valid value and must arrive as 0, not be refused as missing.
                   EXPECT_EQ(o.pushService->address, "::1");
                   EXPECT_EQ(o.pushService->port, 0);
                   EXPECT_EQ(o.pushService->keyId, "ABC123DEFG");
                 }}),
    [](const testing::TestParamInfo<Accepted>& info) { return info.param.name; });

struct Refused {
  const char* name;
  std::vector<std::string> arguments;
  // The complete expected line, held as a std::string because some rows build it from paths known
  // only at run time.
  std::string message;
};
void PrintTo(const Refused& row, std::ostream* out) { *out << row.name; }

class HostOptionsRefused : public testing::TestWithParam<Refused> {};

TEST_P(HostOptionsRefused, WithOneLineNamingTheOptionAndWhatIsWrong) {
  std::variant<HostOptions, std::string> parsed = parseHostOptions(GetParam().arguments);
  // Has to come before the next line, where std::get would throw if the arguments had been
  // accepted.
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  // The whole text is compared, so any change of wording in the parser needs the same change in
  // these rows.
  EXPECT_EQ(std::get<std::string>(parsed), GetParam().message);
}

// Ends inside an open quotation mark. Each row adds the refused value and the closing mark:
// "0.06'" completes it to "not '0.06'".
const std::string kMemoryBounds =
    "--memory-limit takes plain decimal MiB from 0.0625 (64 KiB) to 65536 (64 GiB), not '";

// Messages give an abbreviated option its full name ("--mem" is reported as --memory-limit) and an
// unknown one without its value ("--bogus=1" as '--bogus'). Rows built with pushService() spoil
// one value and leave the rest usable, so the expected message can only be about that option.
std::vector<Refused> refusedRows() {
  // Several rows sit just past a limit. 0.06 MiB is about 62915 bytes, short of the 65536 allowed;
  // 31536001 is one second more than 365 days of 86400 seconds. The token of 63 letters "a" and
  // one "g" has the right length, so only its last character is wrong.
  return {
      {"UnknownLong", {"--bogus"}, "unknown option '--bogus'"},
      {"UnknownLongWithValue", {"--bogus=1"}, "unknown option '--bogus'"},
      {"UnknownShort", {"-x"}, "unknown option '-x'"},
      {"UnknownShortAmongKnown", {"-vx"}, "unknown option '-x'"},
      {"Ambiguous", {"--ver"}, "option '--ver' is ambiguous; it may be --verbose --version"},
      {"StrayArgument", {"extra"}, "unexpected argument 'extra': RavelwickWake takes options only"},
      {"OptionAfterDoubleDash",
       {"--", "--verbose"},
       "unexpected argument '--verbose': RavelwickWake takes options only"},
      {"MissingValue", {"--memory-limit"}, "--memory-limit needs a value"},
      {"MissingValueAbbreviated", {"--mem"}, "--memory-limit needs a value"},
      {"ValueOnAFlag", {"--help=yes"}, "--help takes no value"},
      {"ValueOnAFlagAbbreviated", {"--verb=1"}, "--verbose takes no value"},
      {"EmptyHar", {"--har="}, "--har needs a value"},
      {"MissingJUnit", {"--junit"}, "--junit needs a value"},
      {"EmptyJUnit", {"--junit="}, "--junit needs a value"},
      {"StrictEmptyValue", {"--strict="}, "--strict takes no value or '=warnings', not ''"},
      {"StrictUnknownValue", {"--strict=all"}, "--strict takes no value or '=warnings', not 'all'"},
      {"StrictWordIsNotItsValue",
       {"--strict", "warnings"},
       "unexpected argument 'warnings': RavelwickWake takes options only"},
      // An option that is also the start of others ("--apns-key") is named
      // by its whole name: it lacks a value, it is not ambiguous.
      {"ApnsWithoutValue", {"--apns"}, "--apns needs a value"},
      {"ApnsWithoutValueAmongOthers", {"--topic", "t", "--apns"}, "--apns needs a value"},
      {"ApnsEmpty", {"--apns="}, "--apns needs a value"},
      {"AmbiguousApnsPrefix",
       {"--apns-"},
       "option '--apns-' is ambiguous; it may be --apns-certificate --apns-key"},
      {"MemoryLimitZero", {"--memory-limit", "0"}, kMemoryBounds + "0'"},
      {"MemoryLimitBelowAPage", {"--memory-limit", "0.0000001"}, kMemoryBounds + "0.0000001'"},
      {"MemoryLimitJustBelowTheSmallest", {"--memory-limit", "0.06"}, kMemoryBounds + "0.06'"},
      {"MemoryLimitHuge", {"--memory-limit", "4194304"}, kMemoryBounds + "4194304'"},
      {"MemoryLimitJustAboveTheLargest", {"--memory-limit=65536.5"}, kMemoryBounds + "65536.5'"},
      {"MemoryLimitNotDecimal", {"--memory-limit", "1e3"}, kMemoryBounds + "1e3'"},
      {"ExpiryBeyondAYear",
       {"--expire-after", "31536001"},
       "--expire-after takes plain decimal seconds from 0 to 31536000 (a year), not '31536001'"},
      {"ExpiryNegative",
       {"--expire-after=-1"},
       "--expire-after takes plain decimal seconds from 0 to 31536000 (a year), not '-1'"},
      {"PortOutOfRange", pushService({"--apns", "127.0.0.1:70000"}),
       "--apns takes ADDRESS:PORT with a PORT from 0 to 65535 (0 picks a free one); 70000 is "
       "out of range"},
      {"HostName", pushService({"--apns", "[::1"}),
       "--apns takes ADDRESS:PORT with a numeric address (127.0.0.1:2197, [::1]:2197), not "
       "'[::1'"},
      {"NoPort", pushService({"--apns", "127.0.0.1"}),
       "--apns takes ADDRESS:PORT with a numeric address (127.0.0.1:2197, [::1]:2197), not "
       "'127.0.0.1'"},
      {"TokenTooShort", pushService({"--device-token", "5d41402abc4b2a76b9719d911017c592"}),
       "--device-token takes hexadecimal digits, 64 of them (the device's 32-byte token), not "
       "'5d41402abc4b2a76b9719d911017c592' (32 characters)"},
      {"TokenNotHexadecimal", pushService({"--device-token", std::string(63, 'a') + "g"}),
       "--device-token takes hexadecimal digits, 64 of them (the device's 32-byte token), not '" +
           std::string(63, 'a') + "g' (64 characters)"},
      {"EmptyTopic", pushService({"--topic", ""}), "--topic needs a value"},
      {"PushServiceIncomplete",
       {"--apns=[::1]:0", "--topic=t"},
       "--apns-certificate is needed with --apns"},
      {"PushServiceWithoutApns", {"--topic", "t"}, "--apns is needed with --topic"},
      {"CertificateMissing", pushService({"--apns-certificate", files().missing()}),
       "--apns-certificate '" + files().missing() + "' cannot be read: No such file or directory"},
      {"KeyIsADirectory", pushService({"--apns-key", files().directory()}),
       "--apns-key '" + files().directory() + "' is a directory, not a PEM file"},
      {"ProviderKeyMissing", pushService({"--provider-key", files().missing()}),
       "--provider-key '" + files().missing() + "' cannot be read: No such file or directory"},
  };
}

// ValuesIn copies the rows, so the vector returned by refusedRows() need not outlive this call.
INSTANTIATE_TEST_SUITE_P(Mistakes, HostOptionsRefused, testing::ValuesIn(refusedRows()),
                         [](const testing::TestParamInfo<Refused>& info) {
                           return info.param.name;
                         });

// Root reads any file; a person who is not is told the system's reason.
TEST(HostOptionsTest, AFileThatMayNotBeReadSaysSo) {
  // The skip returns before the file is created, so nothing is left behind in the shared
  // directory.
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file";
  const std::string locked = files().directory() + "/locked.pem";
  std::ofstream(locked) << "x";
  // With every permission bit cleared, even the owner running the test is denied. The write above
  // had to come first, since afterwards the file could not be opened for it.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::variant<HostOptions, std::string> parsed =
      parseHostOptions(pushService({"--apns-key", locked}));
  // Done before the assertions because a failing ASSERT leaves the test at once, and a leftover
  // file would keep the shared directory from being removed. Deleting needs write permission on
  // the directory, not on the file, so the cleared mode does not prevent it.
  std::remove(locked.c_str());
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed),
            "--apns-key '" + locked + "' cannot be read: Permission denied");
}

}  // namespace
