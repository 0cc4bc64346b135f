// The phone's push-service endpoint at its limits, from outside (the
// fixture: tests/phone/PushServicePhone.h): thousands of idle connections
// beside a provider, a descriptor limit that leaves few, and a command line
// made wrong option by option. Durations bound waits and are never asserted on.

#include "tests/phone/PushServicePhone.h"

namespace {

using namespace push_service_test;

// The resident memory of process `pid`, in kilobytes; 0 when unreadable.
long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Idle HTTP/2 connections, each past its TLS handshake and SETTINGS, held
// open by `count` clients of this process.
std::vector<std::unique_ptr<RawClient>> idleCrowd(std::uint16_t port, const std::string& authority,
                                                  int count) {
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < count; ++i) crowd.push_back(std::make_unique<RawClient>(port, authority));
  return crowd;
}

// Thousands of idle connections beside a provider cost it nothing but their
// memory: its push on a new connection is answered and shown while every
// one of them stays open, and once they close the phone gives their memory
// back. (The push's time with and without the crowd is recorded as a
// property, never asserted.)
TEST_F(PushServiceEndToEndTest, IdleConnectionsCostAProviderNothingAndTheirMemoryIsReturned) {
  constexpr int kIdle = 2000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(kIdle + 200)) << "the test needs descriptors";
  const auto timedPush = [this](const char* text) {
    const auto began = std::chrono::steady_clock::now();
    const Reply reply = send(alert(std::string(R"({"aps":{"alert":")") + text + R"("}})"));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    EXPECT_EQ(reply.status, 200) << text << ": " << reply.body;
    const std::optional<std::string> line = phone_->readLine();
    EXPECT_TRUE(line && parse(*line)["apnsId"] == reply.apnsId) << text;
    return took.count();
  };
  RecordProperty("pushMicrosecondsAlone", std::to_string(timedPush("alone")));
  const long before = residentKilobytes(phone_->pid());
  auto crowd = idleCrowd(port_, certificates_.authorityFile(), kIdle);
  for (const auto& idle : crowd) ASSERT_TRUE(idle->ready());
  RecordProperty("pushMicrosecondsBesideIdle", std::to_string(timedPush("beside the crowd")));
  const long crowded = residentKilobytes(phone_->pid());
  RecordProperty("residentKilobytesAlone", std::to_string(before));
  RecordProperty("residentKilobytesBesideIdle", std::to_string(crowded));
  // None gave way: each is open, and answers a PING.
  for (const auto& idle : crowd) idle->ping();
  for (const auto& idle : crowd) {
    EXPECT_TRUE(idle->pumpUntil([&] { return false; }, std::chrono::milliseconds(0)) ||
                !idle->closed);
  }
  EXPECT_EQ(phone_->errorText().find("gave way"), std::string::npos) << phone_->errorText();
  crowd.clear();
  // What the crowd held goes back: most of it, soon (bounded wait).
  const long settled = before + (crowded - before) / 4;
  long after = crowded;
  for (int i = 0;
       i < (kSanitizerBuild ? 1 : 400) && (after = residentKilobytes(phone_->pid())) > settled;
       ++i) {
    std::this_thread::sleep_for(milliseconds(25));
  }
  RecordProperty("residentKilobytesAfterIdleClosed", std::to_string(after));
  // A sanitizer's allocator keeps what is freed in quarantine, whatever the
  // phone asks of it.
  if (!kSanitizerBuild) {
    EXPECT_LE(after, settled) << "before " << before << " kB, with the crowd " << crowded
                              << " kB, after " << after << " kB";
  }
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
}

// A phone given few descriptors never locks a provider out: idle connections
// as many as the limit itself leave room for its push, whatever the limit,
// and the rest of the phone its descriptors: each wake push beside them is
// still rewritten by an extension of its own.
class PushServiceEndToEndDescriptorLimitTest : public PushServiceEndToEndTest {
 protected:
  void SetUp() override {}
};

TEST_F(PushServiceEndToEndDescriptorLimitTest, IdleConnectionsNeverLockAProviderOut) {
  for (const int descriptorLimit : {32, 64, 300}) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(descriptorLimit));
    startPhone(descriptorLimit);
    auto crowd = idleCrowd(port_, certificates_.authorityFile(), descriptorLimit);
    const std::string wake = wakePush(wakeServer_.origin("/three"));
    for (const std::string& payload : {std::string(R"({"aps":{"alert":"first"}})"), wake,
                                       std::string(R"({"aps":{"alert":"second"}})"), wake}) {
      const Reply reply = send(alert(payload));
      ASSERT_EQ(reply.result, CURLE_OK) << curl_easy_strerror(reply.result);
      EXPECT_EQ(reply.status, 200) << reply.body;
      const std::optional<std::string> line = phone_->readLine();
      ASSERT_TRUE(line) << phone_->errorText();
      const JSONValue shown = parse(*line);
      EXPECT_EQ(shown["apnsId"], reply.apnsId) << *line;
      if (payload == wake) {
        EXPECT_EQ(shown["via"], "extension") << *line << phone_->errorText();
        EXPECT_EQ(shown["body"], kThreeWaiting) << *line;
      }
    }
    EXPECT_EQ(stopPhone(), std::vector<std::string>());
    const std::string error = phone_->errorText();
    const auto times = [&error](const char* words) {
      std::size_t count = 0;
      for (std::size_t at = error.find(words); at != std::string::npos;
           at = error.find(words, at + 1)) {
        ++count;
      }
      return count;
    };
    EXPECT_LE(times("ran out of descriptors"), 1u) << error;
    EXPECT_EQ(times("slots are all taken"), 1u) << error;
  }
}

// A port some other socket holds on 127.0.0.1, for as long as the object lives.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot take a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The same options, each made wrong in turn; no phone is started first.
class PushServiceEndToEndCommandLineTest : public PushServiceEndToEndTest {
 protected:
  void SetUp() override {}
};

TEST_F(PushServiceEndToEndCommandLineTest, ErrorsExitWithStatus2AndOneLine) {
  const TakenPort taken;
  const std::vector<std::string> good = arguments();
  // `good` with the value of `option` replaced, or the option left out.
  const auto with = [&good](const std::string& option, std::optional<std::string> value) {
    std::vector<std::string> arguments;
    for (std::size_t index = 0; index < good.size(); index += 2) {
      if (good[index] != option) {
        arguments.insert(arguments.end(), {good[index], good[index + 1]});
      } else if (value) {
        arguments.insert(arguments.end(), {option, *value});
      }
    }
    return arguments;
  };
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    const char* inError;
  };
  const std::vector<Row> rows = {
      {"--apns alone", {"--apns", "127.0.0.1:0"}, "--apns-certificate is needed with --apns"},
      {"no --team-id", with("--team-id", std::nullopt), "--team-id is needed with --apns"},
      {"no --apns", with("--apns", std::nullopt), "--apns is needed with"},
      {"address without port", with("--apns", "127.0.0.1"), "--apns takes ADDRESS:PORT"},
      {"host name", with("--apns", "localhost:2197"), "not a numeric address: localhost"},
      {"port out of range", with("--apns", "127.0.0.1:65536"), "--apns takes ADDRESS:PORT"},
      {"address not on this machine", with("--apns", "192.0.2.1:0"), "--apns: "},
      {"port taken", with("--apns", "127.0.0.1:" + std::to_string(taken.port())), "--apns: "},
      {"device token not hexadecimal", with("--device-token", "5d41-402a"),
       "--device-token takes hexadecimal digits"},
      {"empty device token", with("--device-token", ""), "--device-token needs a value"},
      {"unreadable certificate",
       with("--apns-certificate", certificates_.directory() + "/none.pem"),
       "cannot be read: No such file or directory"},
      {"key not the certificate's", with("--apns-key", certificates_.selfSigned().privateKeyFile),
       "--apns: "},
      {"unreadable provider key", with("--provider-key", certificates_.directory() + "/none.p8"),
       "cannot be read: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostProcess phone(RAVELWICK_HOST_BINARY, row.arguments);
    const HostProcess::Result result = phone.finish();
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.lines, std::vector<std::string>());
    EXPECT_EQ(result.errorText.rfind(std::string("RavelwickWake: "), 0), 0u) << result.errorText;
    EXPECT_NE(result.errorText.find(row.inError), std::string::npos) << result.errorText;
    // One line; a mistake on the command line is followed by the hint.
    const std::string hint = "Try 'RavelwickWake --help'.\n";
    const bool hinted =
        result.errorText.size() > hint.size() &&
        result.errorText.compare(result.errorText.size() - hint.size(), hint.size(), hint) == 0;
    EXPECT_EQ(lineCount(result.errorText), hinted ? 2u : 1u) << result.errorText;
    EXPECT_EQ(result.errorText.find("taking pushes"), std::string::npos) << result.errorText;
  }
}

}  // namespace
