// Longer than most test files: each test here starts the real program under
// one condition a person or a container sets (signals, closed or full
// descriptors, the command line, pid 1, scarce tasks and descriptors), and
// they share the helpers that start and read the phone.
//
// The phone as a person starts it, from outside: stop signals with pushes
// pending, the phone killed under its extension, standard output that is
// non-blocking, full, broken or closed, and closed standard descriptors.
// Runs the test extension's program (tests/support/MisbehavingExtension.cpp),
// which is the phone when a test starts it.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <regex>

#include "phone/cli/SanitizerBuild.h"
#include "platform/Foundation/JSONSerialization.h"
#include "tests/phone/PushService/TestProviderKey.h"
#include "tests/support/HostProcess.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/TestCertificates.h"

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
    const std::string text = ProcessStatus::readEntry(pid, "status");
    if (text.empty() || text.find("State:\tZ") != std::string::npos) return true;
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
    // Both are read (and most likely handed over) before the signal.
    ASSERT_TRUE(host.waitForInputRead());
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

TEST(PhoneMainTest, StandardErrorNobodyReadsHoldsUpNoPush) {
  HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {});
  host.pauseError(true);  // Its pipe fills, and stays full.
  constexpr long kBadLines = 20000;
  std::string input;
  for (long index = 0; index < kBadLines; ++index) input += "not a push\n";
  input += push() + "\n" + push() + "\n";
  std::thread writer([&] { host.write(input, milliseconds(30000)); });
  std::vector<std::string> shown;
  for (int index = 0; index < 2; ++index) {
    std::optional<std::string> line = host.readLine(milliseconds(30000));
    if (!line) break;
    shown.push_back(*line);
  }
  writer.join();
  ASSERT_EQ(shown.size(), 2u) << "a push waited for standard error";
  for (std::size_t index = 0; index < shown.size(); ++index) {
    EXPECT_EQ(parse(shown[index])["line"], kBadLines + 1 + static_cast<long>(index));
    EXPECT_EQ(parse(shown[index])["via"], "extension");
  }

  // Read at last: what was kept, and how many lines were not.
  host.pauseError(false);
  HostProcess::Result result = host.finish();
  EXPECT_EQ(result.exitStatus, 1);  // Lines were skipped.
  long skipped = 0;
  long dropped = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = result.errorText.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = result.errorText.substr(start, end - start);
    if (line.find("; skipped") != std::string::npos) {
      ++skipped;
    } else if (const std::size_t at = line.find(" of standard error "); at != std::string::npos) {
      std::string digits = line.substr(std::string("RavelwickWake: ").size());
      digits = digits.substr(0, digits.find(' '));
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      dropped += std::stol(digits);
    } else {
      ADD_FAILURE() << "unexpected: " << line;
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(skipped + dropped, kBadLines) << "lines lost without a count";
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
      {{"--extension-idle", "0.5"}, 0, nullptr},
      {{"--extension-idle", "0"}, 0, nullptr},
      {{"--extension-idle", "-1"}, 2, "--extension-idle takes plain decimal seconds"},
      {{"--extension-idle", "1e3"}, 2, "1e3"},
      {{"--extension-idle", "31536001"}, 2, "31536001"},
      {{"--extension-idle"}, 2, "--extension-idle needs a value"},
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

const char kHint[] = "Try 'RavelwickWake --help'.\n";

TEST(PhoneMainTest, TheCommandLineAsAPersonTypesIt) {
  struct Row {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string error;  // All of standard error.
  };
  const std::vector<Row> rows = {
      {{"--expire-after=5", "--memory-limit", "16", "--"}, 0, ""},
      // With -v the phone sums up at the end, even when nothing was shown.
      {{"-v", "--har", "exchanges.har"}, 0, "RavelwickWake: 0 pushes shown, 0 rewritten\n"},
      {{"--bogus"}, 2, "RavelwickWake: unknown option '--bogus'\n" + std::string(kHint)},
      {{"extra"},
       2,
       "RavelwickWake: unexpected argument 'extra': RavelwickWake takes options only\n" +
           std::string(kHint)},
      {{"--memory-limit", "4194304"},
       2,
       "RavelwickWake: --memory-limit takes plain decimal MiB from 0.0625 (64 KiB) to 65536 "
       "(64 GiB), not '4194304'\n" +
           std::string(kHint)},
      {{"--expire-after"}, 2, "RavelwickWake: --expire-after needs a value\n" + std::string(kHint)},
  };
  for (const Row& row : rows) {
    std::string command;
    for (const std::string& argument : row.arguments) command += " '" + argument + "'";
    SCOPED_TRACE(command);
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, row.arguments);
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, row.exitStatus);
    EXPECT_EQ(result.errorText, row.error);
    EXPECT_EQ(result.lines, std::vector<std::string>());
  }
}

TEST(PhoneMainTest, HelpAndVersionGoToStandardOutputAndAFailedWriteIsAnError) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {option});
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errorText, "");
    std::string text;
    for (const std::string& line : result.lines) text += line + "\n";
    EXPECT_EQ(text.rfind("Usage: RavelwickWake", 0), 0u) << text;
    for (const char* listed : {"-h, --help", "--version", "-v, --verbose", "--har FILE",
                               "Exit status:", "128+N", "--help or --version cannot be written"}) {
      EXPECT_NE(text.find(listed), std::string::npos) << listed;
    }
  }
  {
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {"--version"});
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errorText, "");
    ASSERT_EQ(result.lines.size(), 5u);
    const char* const patterns[] = {R"(RavelwickWake \d+\.\d+\.\d+)", R"(libcurl \d+\.\d+\.\d+.*)",
                                    R"(OpenSSL \d+\.\d+\.\d+.*)", R"(libnghttp2 \d+\.\d+\.\d+.*)",
                                    R"(ICU \d+\.\d+.*)"};
    for (std::size_t index = 0; index < 5; ++index) {
      EXPECT_TRUE(std::regex_match(result.lines[index], std::regex(patterns[index])))
          << result.lines[index];
    }
  }
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    HostProcess host(RAVELWICK_MISBEHAVING_BINARY, {option}, {"LANG=C"}, HostProcess::Output::full);
    HostProcess::Result result = host.finish();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errorText,
              "RavelwickWake: cannot write standard output: No space left on device\n");
  }
}

// Key and certificate files made wrong in the ways people get them wrong.
class BadIdentityFiles {
 public:
  explicit BadIdentityFiles(const TestCertificates& certificates)
      : directory_(certificates.directory()) {
    // The endpoint's certificate in DER, as some tools write it.
    std::FILE* pem = std::fopen(certificates.loopback().certificateFile.c_str(), "r");
    X509* certificate = pem ? PEM_read_X509(pem, nullptr, nullptr, nullptr) : nullptr;
    if (pem) std::fclose(pem);
    std::FILE* der = std::fopen(derCertificate().c_str(), "w");
    if (certificate && der) i2d_X509_fp(der, certificate);
    if (der) std::fclose(der);
    X509_free(certificate);
    // An RSA key, the kind most guides make.
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    std::FILE* out = std::fopen(rsaKey().c_str(), "w");
    if (rsa && out) PEM_write_PrivateKey(out, rsa, nullptr, nullptr, 0, nullptr, nullptr);
    if (out) std::fclose(out);
    EVP_PKEY_free(rsa);
    // The endpoint's own key under a pass phrase, which the phone never asks for.
    std::FILE* plain = std::fopen(certificates.loopback().privateKeyFile.c_str(), "r");
    EVP_PKEY* key = plain ? PEM_read_PrivateKey(plain, nullptr, nullptr, nullptr) : nullptr;
    if (plain) std::fclose(plain);
    std::FILE* encrypted = std::fopen(encryptedKey().c_str(), "w");
    char passphrase[] = "secret";
    if (key && encrypted) {
      PEM_write_PKCS8PrivateKey(encrypted, key, EVP_aes_256_cbc(), passphrase,
                                sizeof passphrase - 1, nullptr, nullptr);
    }
    if (encrypted) std::fclose(encrypted);
    // The endpoint's key in a certificate whose validity starts tomorrow.
    X509* future = X509_new();
    if (future && key) {
      X509_set_version(future, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(future), 7);
      X509_gmtime_adj(X509_getm_notBefore(future), 24 * 3600);
      X509_gmtime_adj(X509_getm_notAfter(future), 48 * 3600);
      X509_NAME_add_entry_by_txt(X509_get_subject_name(future), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
      X509_set_issuer_name(future, X509_get_subject_name(future));
      X509_set_pubkey(future, key);
      X509_sign(future, key, EVP_sha256());
      std::FILE* file = std::fopen(futureCertificate().c_str(), "w");
      if (file) {
        PEM_write_X509(file, future);
        std::fclose(file);
      }
    }
    X509_free(future);
    EVP_PKEY_free(key);
  }
  std::string derCertificate() const { return directory_ + "/endpoint.der"; }
  std::string rsaKey() const { return directory_ + "/rsa.key"; }
  std::string encryptedKey() const { return directory_ + "/encrypted.key"; }
  std::string futureCertificate() const { return directory_ + "/future.pem"; }

 private:
  std::string directory_;
};

TEST(PhoneMainTest, BadCertificatesKeysTokensAndPortsAreRefusedWithWhatToFix) {
  const TestCertificates certificates;
  const TestProviderKey providerKey;
  const BadIdentityFiles bad(certificates);
  const std::map<std::string, std::string> good = {
      {"--apns", "127.0.0.1:0"},
      {"--apns-certificate", certificates.loopback().certificateFile},
      {"--apns-key", certificates.loopback().privateKeyFile},
      {"--device-token", "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592"},
      {"--topic", "com.example.ravelwick"},
      {"--provider-key", providerKey.privateKeyFile()},
      {"--key-id", "ABC123DEFG"},
      {"--team-id", "DEF123GHIJ"},
  };
  struct Row {
    const char* name;
    std::map<std::string, std::string> changes;
    std::string message;  // The first line of standard error, whole.
    bool hinted;          // A command-line mistake: the hint follows.
  };
  const std::string& loopbackCertificate = certificates.loopback().certificateFile;
  const std::vector<Row> rows = {
      {"missing certificate",
       {{"--apns-certificate", "/nonexistent/endpoint.pem"}},
       "--apns-certificate '/nonexistent/endpoint.pem' cannot be read: No such file or directory",
       true},
      {"missing key",
       {{"--apns-key", "/nonexistent/endpoint.key"}},
       "--apns-key '/nonexistent/endpoint.key' cannot be read: No such file or directory",
       true},
      {"certificate in DER",
       {{"--apns-certificate", bad.derCertificate()}},
       "--apns: the certificate '" + bad.derCertificate() +
           "' holds no CERTIFICATE in PEM (a -----BEGIN CERTIFICATE----- block; DER converts "
           "with 'openssl x509 -inform DER')",
       false},
      {"a certificate for a key",
       {{"--apns-key", loopbackCertificate}},
       "--apns: the key '" + loopbackCertificate +
           "' holds no PRIVATE KEY in PEM (a -----BEGIN PRIVATE KEY----- block; DER converts "
           "with 'openssl pkey -inform DER')",
       false},
      {"RSA key beside the EC certificate",
       {{"--apns-key", bad.rsaKey()}},
       "--apns: the key '" + bad.rsaKey() + "' (RSA) does not match the certificate '" +
           loopbackCertificate + "' (EC): give the key the certificate was made for",
       false},
      {"another certificate's key",
       {{"--apns-key", certificates.selfSigned().privateKeyFile}},
       "--apns: the key '" + certificates.selfSigned().privateKeyFile +
           "' (EC) does not match the certificate '" + loopbackCertificate +
           "' (EC): give the key the certificate was made for",
       false},
      {"expired certificate",
       {{"--apns-certificate", certificates.expired().certificateFile},
        {"--apns-key", certificates.expired().privateKeyFile}},
       "--apns: the certificate '" + certificates.expired().certificateFile + "' expired on ",
       false},
      {"certificate not valid yet",
       {{"--apns-certificate", bad.futureCertificate()}},
       "--apns: the certificate '" + bad.futureCertificate() + "' is not valid until ",
       false},
      {"provider key of the wrong kind",
       {{"--provider-key", bad.rsaKey()}},
       "--apns: the provider key '" + bad.rsaKey() +
           "' holds an RSA key, not a P-256 (prime256v1) key as provider tokens are signed with",
       false},
      {"no key in the provider key",
       {{"--provider-key", loopbackCertificate}},
       "--apns: the provider key '" + loopbackCertificate +
           "' holds no PEM key, private or public (a .p8 file is PEM; DER converts with "
           "'openssl pkey -inform DER')",
       false},
      {"missing provider key",
       {{"--provider-key", "/nonexistent/AuthKey.p8"}},
       "--provider-key '/nonexistent/AuthKey.p8' cannot be read: No such file or directory",
       true},
      {"short device token",
       {{"--device-token", "5d41402abc4b2a76b9719d911017c592"}},
       "--device-token takes hexadecimal digits, 64 of them (the device's 32-byte token), not "
       "'5d41402abc4b2a76b9719d911017c592' (32 characters)",
       true},
      {"encrypted key",
       {{"--apns-key", bad.encryptedKey()}},
       "--apns: the key '" + bad.encryptedKey() +
           "' is encrypted: give it decrypted (openssl pkey -in FILE -out PLAIN)",
       false},
      {"port out of range",
       {{"--apns", "127.0.0.1:70000"}},
       "--apns takes ADDRESS:PORT with a PORT from 0 to 65535 (0 picks a free one); 70000 is out "
       "of range",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> options = good;
    for (const auto& [option, value] : row.changes) options[option] = value;
    std::vector<std::string> arguments;
    for (const auto& [option, value] : options) arguments.insert(arguments.end(), {option, value});
    HostProcess phone(RAVELWICK_MISBEHAVING_BINARY, arguments);
    const HostProcess::Result result = phone.finish();
    EXPECT_EQ(result.exitStatus, 2);
    const std::string expected = "RavelwickWake: " + row.message;
    const std::string first = result.errorText.substr(0, result.errorText.find('\n'));
    // The validity rows name a date after the prefix.
    EXPECT_EQ(first.substr(0, expected.size()), expected) << result.errorText;
    if (row.name == std::string("expired certificate") ||
        row.name == std::string("certificate not valid yet")) {
      // The date the validity ends or starts, then what to do.
      EXPECT_TRUE(std::regex_search(
          first, std::regex(R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: give one valid now$)")))
          << first;
    } else {
      EXPECT_EQ(first, expected);
    }
    EXPECT_EQ(result.errorText, first + "\n" + (row.hinted ? kHint : "")) << result.errorText;
    // Never OpenSSL's codes ("error:80000002:system library::...").
    EXPECT_EQ(result.errorText.find("error:"), std::string::npos) << result.errorText;
  }
}

// Where the phone runs in a container or on a CI runner: each wrapper starts
// it as such a process would be (the same program, exec'd in its place or
// started as its child).
constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kPrlimit[] = "/usr/bin/prlimit";
constexpr char kEnv[] = "/usr/bin/env";

bool canRun(const char* program) { return ::access(program, X_OK) == 0; }

// The children of `pid` named `name` (from /proc/PID/comm), ended or not.
std::vector<pid_t> childrenNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string named;
      std::getline(comm, named);
      if (named == name) found.push_back(child);
    }
  }
  return found;
}

TEST(PhoneMainTest, ThePhoneAsTheFirstProcessOfItsNamespace) {
  // As a container's first process the phone is pid 1: its extensions take
  // it for their phone, it reaps every orphan of the namespace, and it
  // serves its stop signals, which the kernel gives no default action there.
  if (::geteuid() != 0 || !canRun(kUnshare) || !canRun(kNsenter)) {
    GTEST_SKIP() << "needs root and unshare(1), nsenter(1) for a pid namespace";
  }
  HostProcess unshare(
      kUnshare, {"--pid", "--fork", "--mount-proc", "--kill-child", RAVELWICK_MISBEHAVING_BINARY});
  ASSERT_TRUE(unshare.writeLine(push()));
  std::optional<std::string> first = unshare.readLine();
  if (!first && unshare.waitForExit(milliseconds(0))) {
    GTEST_SKIP() << "no pid namespace here: " << unshare.errorText();
  }
  ASSERT_TRUE(first) << unshare.errorText();
  EXPECT_EQ(parse(*first)["via"], "extension") << *first;
  EXPECT_EQ(parse(*first)["rewritten"], true) << *first;
  const std::optional<pid_t> phone = unshare.waitForChild();
  ASSERT_TRUE(phone);

  // An orphan of a process that entered the namespace from outside, as
  // `docker exec` does: its parent is gone, so it is the phone's to reap.
  HostProcess enter(kNsenter, {"--target", std::to_string(*phone), "--pid", "--", "/bin/sh", "-c",
                               "sleep 1 </dev/null >/dev/null 2>&1 & exit 0"});
  EXPECT_EQ(enter.finish().exitStatus, 0);
  std::vector<pid_t> orphans;
  for (int attempt = 0; attempt < 500 && orphans.empty(); ++attempt) {
    orphans = childrenNamed(*phone, "sleep");
    if (orphans.empty()) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(orphans.size(), 1u) << "the orphan never came to the phone";
  bool reaped = false;
  for (int attempt = 0; attempt < 500 && !reaped; ++attempt) {
    reaped = childrenNamed(*phone, "sleep").empty();
    if (!reaped) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(reaped) << "the orphan stays a zombie";

  ASSERT_TRUE(unshare.writeLine(push("never")));
  ASSERT_TRUE(unshare.waitForInputRead());
  ASSERT_EQ(::kill(*phone, SIGTERM), 0);
  const std::vector<std::string> lines = unshare.readRemainingLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse(lines[0])["why"]["code"], "phone-stopped") << lines[0];
  EXPECT_EQ(unshare.waitForExit(), 128 + SIGTERM);
  EXPECT_EQ(unshare.errorText(), "");
}

// A directory for the phone's archive that any user may write in, removed
// with it.
class SharedDirectory {
 public:
  SharedDirectory() {
    char pattern[] = "/tmp/ravelwick-shared-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    ::chmod(path_.c_str(), 0777);
  }
  ~SharedDirectory() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PhoneMainTest, ThePhoneWhereTheSystemGrantsLittle) {
  // Each environment either refuses at start with one line and exit 2, or
  // shows every push exactly once and writes a valid archive; never an
  // abort, never a hang (every wait below is bounded).
  struct Row {
    std::string name;
    std::vector<std::string> wrapper;  // Runs the phone's program after it.
    bool asNobody = false;             // The wrapper drops to user nobody.
    bool mayRefuse = false;
    // The extension works: wake pushes are rewritten, and the crash is said
    // by its signal.
    bool extensionWorks = false;
  };
  std::vector<Row> rows = {
      // Ignored SIGCHLD is inherited through exec: the phone resets it, or
      // its children would be reaped before it could read how they ended.
      {"SIGCHLD ignored by the parent", {kEnv, "--ignore-signal=CHLD"}, false, false, true},
  };
  // The limit counts the user's tasks: threads and processes. It is not
  // applied to root, so the phone runs as nobody.
  for (const int tasks : {1, 2, 3, 4, 6, 8}) {
    rows.push_back({"RLIMIT_NPROC " + std::to_string(tasks),
                    {kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", kPrlimit,
                     "--nproc=" + std::to_string(tasks), "--"},
                    true});
  }
  for (int files = 6; files <= 32; ++files) {
    rows.push_back({"RLIMIT_NOFILE " + std::to_string(files),
                    {kPrlimit, "--nofile=" + std::to_string(files), "--"},
                    false,
                    true});
  }
  const SharedDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  int archive = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (kSanitizerBuild && row.wrapper[0] != kEnv) {
      std::printf("[  SKIPPED ] %s: a sanitizer's runtime needs tasks and descriptors of its own\n",
                  row.name.c_str());
      continue;
    }
    if (!canRun(row.wrapper[0].c_str()) || (row.asNobody && !canRun(kPrlimit))) {
      std::printf("[  SKIPPED ] %s: %s is not installed\n", row.name.c_str(),
                  row.wrapper[0].c_str());
      continue;
    }
    if (row.asNobody && ::geteuid() != 0) {
      std::printf("[  SKIPPED ] %s: becoming nobody needs root\n", row.name.c_str());
      continue;
    }
    if (row.asNobody) {
      // nobody must be able to reach the program at all.
      std::vector<std::string> check = row.wrapper;
      check.insert(check.end(), {"/usr/bin/test", "-x", RAVELWICK_MISBEHAVING_BINARY});
      HostProcess probe(check[0], std::vector<std::string>(check.begin() + 1, check.end()));
      if (probe.finish().exitStatus != 0) {
        std::printf("[  SKIPPED ] %s: nobody cannot run the program here\n", row.name.c_str());
        continue;
      }
    }
    const std::string har = directory.path() + "/" + std::to_string(++archive) + ".har";
    std::vector<std::string> arguments(row.wrapper.begin() + 1, row.wrapper.end());
    arguments.insert(arguments.end(), {RAVELWICK_MISBEHAVING_BINARY, "--har", har});
    HostProcess host(row.wrapper[0], arguments);
    // One at a time: the crash costs its own push alone.
    std::vector<std::string> early;
    for (const std::string& line : {push(), kOrdinary, push("crash"), push(), kOrdinary}) {
      if (!host.writeLine(line)) break;  // A phone that refused reads nothing.
      std::optional<std::string> shown = host.readLine();
      if (!shown) break;
      early.push_back(*shown);
    }
    HostProcess::Result result = host.finish();
    result.lines.insert(result.lines.begin(), early.begin(), early.end());
    ASSERT_TRUE(result.exitStatus) << "the phone hangs: " << result.errorText;
    if (row.mayRefuse && *result.exitStatus == 2) {
      EXPECT_EQ(result.lines, std::vector<std::string>());
      EXPECT_EQ(result.errorText.rfind("RavelwickWake: "),
                result.errorText.find("RavelwickWake: cannot start: "))
          << result.errorText;
      EXPECT_NE(result.errorText.find("RLIMIT_NOFILE, is "), std::string::npos) << result.errorText;
      // A /proc file it could not open is not a second thread.
      EXPECT_EQ(result.errorText.find("more than one thread"), std::string::npos)
          << result.errorText;
      continue;
    }
    EXPECT_EQ(result.exitStatus, 0) << result.errorText;
    std::map<int, JSONValue> shown;
    for (const std::string& line : result.lines) {
      const JSONValue parsed = parse(line);
      EXPECT_TRUE(shown.emplace(parsed["line"].get<int>(), parsed).second)
          << "shown twice: " << line;
    }
    EXPECT_EQ(shown.size(), 5u) << result.errorText;
    std::ifstream file(har);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const JSONValue archived = parse(text);
    EXPECT_TRUE(archived.is_object() && archived["log"]["entries"].is_array()) << text;
    if (row.extensionWorks) {
      EXPECT_EQ(shown[1]["via"], "extension");
      EXPECT_EQ(shown[4]["via"], "extension");
      EXPECT_EQ(shown[3]["why"]["detail"],
                "the extension process was killed by signal 11 (Segmentation fault)");
      EXPECT_NE(result.errorText.find("was killed by signal 11 (Segmentation fault); 1 push shown"),
                std::string::npos)
          << result.errorText;
    }
  }
}

TEST(PhoneMainTest, TheEndpointWhereTheSystemGrantsFewTasks) {
  // The endpoint is served by the host's loop and costs no task of its own:
  // however few tasks the system grants, the phone takes pushes until it is
  // stopped, and never aborts.
  if (kSanitizerBuild || ::geteuid() != 0 || !canRun(kSetpriv) || !canRun(kPrlimit)) {
    GTEST_SKIP() << "needs root, setpriv(1) and prlimit(1), and no sanitizer's runtime";
  }
  {
    // nobody must be able to reach the program at all (a checkout in a
    // private directory is out of its reach).
    HostProcess probe(kSetpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "/usr/bin/test", "-x", RAVELWICK_MISBEHAVING_BINARY});
    if (probe.finish().exitStatus != 0) GTEST_SKIP() << "nobody cannot run the program here";
  }
  const TestCertificates certificates;
  const TestProviderKey providerKey;
  const SharedDirectory directory;
  // Copies nobody can read.
  const auto shared = [&](const std::string& file, const char* name) {
    const std::string copy = directory.path() + "/" + name;
    std::filesystem::copy_file(file, copy);
    ::chmod(copy.c_str(), 0644);
    return copy;
  };
  const std::vector<std::string> apns = {
      "--apns",
      "127.0.0.1:0",
      "--apns-certificate",
      shared(certificates.loopback().certificateFile, "endpoint.pem"),
      "--apns-key",
      shared(certificates.loopback().privateKeyFile, "endpoint.key"),
      "--device-token",
      "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592",
      "--topic",
      "com.example.ravelwick",
      "--provider-key",
      shared(providerKey.privateKeyFile(), "provider.p8"),
      "--key-id",
      "ABC123DEFG",
      "--team-id",
      "DEF123GHIJ"};
  for (const int tasks : {1, 2, 3, 4, 6}) {
    SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(tasks));
    std::vector<std::string> arguments = {"--reuid=nobody",
                                          "--regid=nogroup",
                                          "--clear-groups",
                                          kPrlimit,
                                          "--nproc=" + std::to_string(tasks),
                                          "--",
                                          RAVELWICK_MISBEHAVING_BINARY};
    arguments.insert(arguments.end(), apns.begin(), apns.end());
    HostProcess phone(kSetpriv, arguments);
    // Either it refuses, or it takes pushes until it is stopped.
    std::string errorText;
    for (int attempt = 0; attempt < 500; ++attempt) {
      errorText = phone.errorText();
      if (errorText.find("taking pushes on") != std::string::npos ||
          phone.waitForExit(milliseconds(0))) {
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (!phone.waitForExit(milliseconds(0))) phone.signal(SIGTERM);
    const HostProcess::Result result = phone.finish();
    ASSERT_TRUE(result.exitStatus) << "the phone hangs: " << result.errorText;
    EXPECT_NE(result.errorText.find("taking pushes on"), std::string::npos) << result.errorText;
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM) << result.errorText;
  }
}

}  // namespace
