// The phone taking pushes as the push service's provider API, from outside:
// the real RavelwickWake started with --apns on a loopback port, a real
// HTTP/2 client (libcurl) sending signed requests, and an HTTPS wake server
// inside the test that the extension reports to. What the phone shows on its
// standard output is checked against what the client was answered.
// Durations bound waits and are never asserted on.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "phone/PushService/PushRequest.h"
#include "phone/cli/SanitizerBuild.h"
#include "platform/Foundation/JSONSerialization.h"
#include "tests/phone/PushService/RawClient.h"
#include "tests/phone/PushService/TestProviderKey.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WakeServer.h"

namespace {

using std::chrono::milliseconds;

constexpr char kDeviceToken[] = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";
constexpr char kTopic[] = "com.example.ravelwick";
constexpr char kKeyId[] = "ABC123DEFG";
constexpr char kTeamId[] = "DEF123GHIJ";
constexpr char kOriginal[] = "Your texts are ready to go out.";
constexpr char kThreeWaiting[] =
    "3 texts are waiting to go out. Tap if they don't send by themselves.";

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JSONValue parse(const std::string& line) {
  std::optional<JSONValue> parsed = JSONSerialization::JSONObjectWithData(line);
  return parsed ? *parsed : JSONValue();
}

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A wake push as the wake server sends it: mutable, so the extension gets
// it, and pointing at the wake server's `origin`.
std::string wakePush(const std::string& origin, const std::string& receipt = "receipt-1") {
  return JSONValue{
      {"aps",
       {{"alert", {{"title", "Texts waiting"}, {"body", kOriginal}}}, {"mutable-content", 1}}},
      {"rvk", "wake"},
      {"o", origin},
      {"d", "device-1"},
      {"r", receipt}}
      .dump();
}

struct Request {
  std::vector<std::string> headers;
  std::string body;
  std::string deviceToken = kDeviceToken;
  std::string method;  // Empty: POST.
};

struct Reply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string apnsId;
  std::string body;
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t readApnsId(char* data, size_t size, size_t count, void* user) {
  const std::string line(data, size * count);
  static const std::regex kField(R"(^apns-id:\s*([^\r\n]*)\s*$)", std::regex::icase);
  std::smatch match;
  if (std::regex_search(line, match, kField)) *static_cast<std::string*>(user) = match[1];
  return size * count;
}

// One request in flight on a curl handle, over HTTP/2 with TLS, trusting
// only the test authority. Owns the handle and what it points at.
class Transfer {
 public:
  Transfer(std::uint16_t port, const std::string& authority, const Request& request)
      : handle_(curl_easy_init()) {
    const std::string url =
        "https://127.0.0.1:" + std::to_string(port) + "/3/device/" + request.deviceToken;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(handle_, CURLOPT_CAINFO, authority.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle_, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    if (!request.method.empty()) {
      curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 20'000L);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply_.body);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, readApnsId);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply_.apnsId);
    headers_ = curl_slist_append(nullptr, "Expect:");
    for (const std::string& line : request.headers) {
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  }
  ~Transfer() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return handle_; }

  Reply perform() {
    reply_.result = curl_easy_perform(handle_);
    return reply();
  }
  void finished(CURLcode result) { reply_.result = result; }
  Reply reply() {
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply_.status);
    return reply_;
  }

 private:
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  Reply reply_;
};

// The phone, started with --apns on a free loopback port and every option it
// needs, trusting the test authority for the wake server too.
class PushServiceEndToEndTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  std::vector<std::string> arguments() const {
    std::vector<std::string> arguments = {"--apns",
                                          "127.0.0.1:0",
                                          "--apns-certificate",
                                          certificates_.loopback().certificateFile,
                                          "--apns-key",
                                          certificates_.loopback().privateKeyFile,
                                          "--device-token",
                                          kDeviceToken,
                                          "--topic",
                                          kTopic,
                                          "--provider-key",
                                          key_.privateKeyFile(),
                                          "--key-id",
                                          kKeyId,
                                          "--team-id",
                                          kTeamId,
                                          "--ca-file",
                                          certificates_.authorityFile()};
    if (verbose_) arguments.push_back("--verbose");
    return arguments;
  }

  // Starts the phone and reads the port it took from standard error.
  // With `descriptorLimit`, the phone runs under that RLIMIT_NOFILE.
  void startPhone(int descriptorLimit = 0) {
    if (descriptorLimit == 0) {
      phone_ = std::make_unique<HostProcess>(RAVELWICK_HOST_BINARY, arguments());
    } else {
      std::vector<std::string> shell = {
          "-c", "ulimit -n " + std::to_string(descriptorLimit) + " && exec \"$0\" \"$@\"",
          RAVELWICK_HOST_BINARY};
      for (std::string& argument : arguments()) shell.push_back(std::move(argument));
      phone_ = std::make_unique<HostProcess>("/bin/sh", shell);
    }
    static const std::regex kListening(
        R"(^RavelwickWake: taking pushes on 127\.0\.0\.1 port (\d+)\n)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::smatch match;
    std::string error;
    while (!std::regex_search(error = phone_->errorText(), match, kListening)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << error;
      ASSERT_FALSE(phone_->waitForExit(milliseconds(10))) << phone_->errorText();
    }
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    ASSERT_NE(port_, 0);
  }
  void SetUp() override { startPhone(); }

  // One time of issue for every token of a test, as a provider keeps its
  // token for twenty minutes and more.
  std::string bearer(const TestProviderKey& key) const {
    return "authorization: bearer " + key.token(kKeyId, kTeamId, issuedAt_);
  }

  // A request the phone accepts: an alert push carrying `payload`.
  Request alert(std::string payload, const std::string& apnsId = "") const {
    Request request;
    request.headers = {bearer(key_), std::string("apns-topic: ") + kTopic, "apns-push-type: alert"};
    if (!apnsId.empty()) request.headers.push_back("apns-id: " + apnsId);
    request.body = std::move(payload);
    return request;
  }

  Reply send(const Request& request) const {
    return Transfer(port_, certificates_.authorityFile(), request).perform();
  }

  // Sends every request at once as streams of one HTTP/2 connection.
  std::vector<Reply> sendTogether(const std::vector<Request>& requests) const {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (const Request& request : requests) {
      transfers.push_back(
          std::make_unique<Transfer>(port_, certificates_.authorityFile(), request));
      curl_multi_add_handle(multi, transfers.back()->handle());
    }
    for (int running = 1; running;) {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    std::vector<Reply> replies;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      for (auto& transfer : transfers) {
        if (message->msg == CURLMSG_DONE && transfer->handle() == message->easy_handle) {
          transfer->finished(message->data.result);
        }
      }
    }
    for (auto& transfer : transfers) {
      replies.push_back(transfer->reply());
      curl_multi_remove_handle(multi, transfer->handle());
    }
    curl_multi_cleanup(multi);
    return replies;
  }

  // Wake pushes a phone whose wake server holds its answers takes: a
  // window's worth to the extension, as many waiting for room and as many
  // queued for the host to take.
  static constexpr std::size_t kWindow = 64;
  static constexpr std::size_t kWakeCapacity = 3 * kWindow;

  // Sends `payload` in batches of at most 50 streams until the phone has
  // taken `capacity` of them, then a batch more, which it must refuse (429);
  // collects the apns-ids answered 200, and those of the last batch. A 429
  // on the way says only that the host has not yet taken what waits in its
  // queue, so the rest is offered again, until the bound of time, and
  // never more than `capacity` in all.
  void fillUntilRefused(const std::string& payload, std::size_t capacity,
                        std::set<std::string>& accepted, std::set<std::string>& refused) const {
    constexpr std::size_t kBatch = 50;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (accepted.size() < capacity && std::chrono::steady_clock::now() < deadline) {
      const std::size_t count = std::min(kBatch, capacity - accepted.size());
      bool anyRefused = false;
      for (const Reply& reply : sendTogether(std::vector<Request>(count, alert(payload)))) {
        ASSERT_EQ(reply.result, CURLE_OK);
        if (reply.status == 200) {
          accepted.insert(reply.apnsId);
        } else {
          ASSERT_EQ(reply.status, 429) << reply.body;
          EXPECT_EQ(reply.body, R"({"reason":"TooManyRequests"})");
          anyRefused = true;
        }
      }
      if (anyRefused) std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(accepted.size(), capacity) << "taken before the bound of time";
    for (const Reply& reply : sendTogether(std::vector<Request>(kBatch, alert(payload)))) {
      ASSERT_EQ(reply.result, CURLE_OK);
      EXPECT_EQ(reply.status, 429) << "taken beyond " << capacity << ": " << reply.apnsId;
      EXPECT_EQ(reply.body, R"({"reason":"TooManyRequests"})");
      (reply.status == 200 ? accepted : refused).insert(reply.apnsId);
    }
  }

  // Stops the phone with SIGTERM and returns what it showed on the way out.
  std::vector<std::string> stopPhone() {
    phone_->signal(SIGTERM);
    std::vector<std::string> lines = phone_->readRemainingLines();
    EXPECT_EQ(phone_->waitForExit(), 128 + SIGTERM);
    return lines;
  }

  TestCertificates certificates_;
  TestProviderKey key_;
  const std::int64_t issuedAt_ = secondsNow();
  // {"waiting":3} under "/three"; under "/held" the same, but only once the
  // test releases it; a failure under "/fail".
  WakeServer wakeServer_{certificates_.loopback(),
                         {{"/three", {200, R"({"waiting":3})"}},
                          {"/held", {200, R"({"waiting":3})", /*held=*/true}},
                          {"/fail", {500, R"({"error":"boom"})"}}}};
  std::unique_ptr<HostProcess> phone_;
  std::uint16_t port_ = 0;
  bool verbose_ = false;  // Starts the phone with --verbose.
};

TEST_F(PushServiceEndToEndTest, AnAcceptedWakePushIsShownRewrittenUnderItsApnsId) {
  // The phone makes up the apns-id when the request has none, or echoes it.
  for (const std::string given : {"", "123E4567-E89B-12D3-A456-4266554400A0"}) {
    SCOPED_TRACE("apns-id given: '" + given + "'");
    const Reply reply = send(alert(wakePush(wakeServer_.origin("/three")), given));
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    if (!given.empty()) {
      EXPECT_EQ(reply.apnsId, given);
    }
    ASSERT_FALSE(reply.apnsId.empty());
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << phone_->errorText();
    const JSONValue shown = parse(*line);
    EXPECT_EQ(shown["apnsId"], reply.apnsId) << *line;
    EXPECT_FALSE(shown.contains("line")) << *line;
    EXPECT_EQ(shown["via"], "extension") << *line;
    EXPECT_EQ(shown["body"], kThreeWaiting) << *line;
    EXPECT_EQ(shown["rewritten"], true) << *line;
    EXPECT_TRUE(shown["elapsedMs"].is_number_integer()) << *line;
  }
  EXPECT_EQ(wakeServer_.requestCount(), 2u);
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
}

TEST_F(PushServiceEndToEndTest, APushSentThroughTheEndpointSaysWhyItWasShownAsSent) {
  // The exchange's record travels from the extension to the shown line as
  // it does on standard input: each reason, with what the exchange saw.
  struct Row {
    const char* name;
    std::string payload;
    const char* code;
    const char* inDetail;
  };
  const Row rows[] = {
      {"answered 500", wakePush(wakeServer_.origin("/fail")), "exchange-answered",
       R"(the wake server answered 500: {"error":"boom"})"},
      {"refused", wakePush("https://127.0.0.1:1"), "exchange-failed", "refused"},
      {"no wake members", R"({"aps":{"alert":{"body":"Ready"},"mutable-content":1}})",
       "no-exchange", "without making a request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = send(alert(row.payload));
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << phone_->errorText();
    const JSONValue shown = parse(*line);
    EXPECT_EQ(shown["apnsId"], reply.apnsId) << *line;
    EXPECT_EQ(shown["rewritten"], false) << *line;
    EXPECT_EQ(shown["why"]["code"], row.code) << *line;
    EXPECT_NE(shown["why"]["detail"].get<std::string>().find(row.inDetail), std::string::npos)
        << *line;
  }
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
}

TEST_F(PushServiceEndToEndTest, ARefusedRequestIsNeverShownNorReachesTheExtension) {
  TestProviderKey stranger;
  const std::string push = wakePush(wakeServer_.origin("/three"));
  struct Row {
    const char* name;
    Request request;
    long status;
    const char* reason;
  };
  std::vector<Row> rows = {
      {"token signed by another key", alert(push), 403, "InvalidProviderToken"},
      {"no token", alert(push), 403, "MissingProviderToken"},
      {"another device", alert(push), 400, "BadDeviceToken"},
      {"another app", alert(push), 400, "DeviceTokenNotForTopic"},
      {"not JSON", alert("{\"aps\":"), 400, "PayloadEmpty"},
  };
  rows[0].request.headers[0] = bearer(stranger);
  rows[1].request.headers.erase(rows[1].request.headers.begin());
  rows[2].request.deviceToken = "0123456789abcdef";
  rows[3].request.headers[1] = "apns-topic: com.example.other";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = send(row.request);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, std::string(R"({"reason":")") + row.reason + R"("})");
  }
  // A good push after them is the first thing shown.
  const Reply good = send(alert(push));
  ASSERT_EQ(good.status, 200);
  const std::optional<std::string> line = phone_->readLine();
  ASSERT_TRUE(line) << phone_->errorText();
  EXPECT_EQ(parse(*line)["apnsId"], good.apnsId) << *line;
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
  EXPECT_EQ(wakeServer_.requestCount(), 1u);
  // The start, and nothing about the refusals: no token is ever logged.
  const std::string error = phone_->errorText();
  EXPECT_EQ(lineCount(error), 1u) << error;
}

// With --verbose, each refused request is said as it is refused: its
// status, reason and what did not match, naming the token's kid and iss and
// the configured ones, or the issue times of two tokens; the summary counts
// the refusals by reason. Nothing of any token reaches standard error.
class PushServiceEndToEndVerboseTest : public PushServiceEndToEndTest {
 protected:
  void SetUp() override {
    verbose_ = true;
    startPhone();
  }
};

TEST_F(PushServiceEndToEndVerboseTest, EachRefusalIsSaidWithWhatDidNotMatchAndCounted) {
  TestProviderKey stranger;
  const std::string plain = R"({"aps":{"alert":"plain"}})";
  // The token in use, ten minutes old: every row sends it but for those
  // that send another.
  const std::string inUse = key_.token(kKeyId, kTeamId, issuedAt_ - 600);
  const auto withToken = [this](const std::string& token, const std::string& payload) {
    Request request = alert(payload);
    request.headers[0] = "authorization: bearer " + token;
    return request;
  };
  const auto alertInUse = [&](const std::string& payload) { return withToken(inUse, payload); };
  struct Row {
    const char* name;
    Request request;
    long status;
    const char* reason;
    const char* inLine;
  };
  std::vector<Row> rows = {
      {"another app's topic", alertInUse(plain), 400, "DeviceTokenNotForTopic",
       R"(apns-topic "com.example.other" is not this device's app, "com.example.ravelwick": )"
       R"(send "apns-topic: com.example.ravelwick")"},
      {"another key id", withToken(key_.token("OTHERKEY01", kTeamId, issuedAt_), plain), 403,
       "InvalidProviderToken",
       R"(the token's header has kid "OTHERKEY01", not the configured key id "ABC123DEFG")"},
      {"another team", withToken(key_.token(kKeyId, "OTHERTEAM1", issuedAt_), plain), 403,
       "InvalidProviderToken",
       R"(the token's claims have iss "OTHERTEAM1", not the configured team id "DEF123GHIJ")"},
      {"another signing key", withToken(stranger.token(kKeyId, kTeamId, issuedAt_), plain), 403,
       "InvalidProviderToken",
       "the token's signature does not verify with the configured provider key: give the "
       "phone the key the client signs with"},
      {"not a JWT", withToken("abc.def", plain), 403, "InvalidProviderToken",
       "the token is not a JWT: it has 2 segments"},
      {"issued two hours ago", withToken(key_.token(kKeyId, kTeamId, issuedAt_ - 7200), plain), 403,
       "ExpiredProviderToken", "2 h ago; a token serves 1 h: sign a new one"},
      {"a PUT", alertInUse(plain), 405, "MethodNotAllowed", R"(the method is "PUT", not POST)"},
      {"a payload too large",
       alertInUse(R"({"aps":{"alert":")" + std::string(5000, 'x') + R"("}})"), 413,
       "PayloadTooLarge", "the body is more than 4096 bytes, the most alert pushes carry"},
      // A client restarted ten minutes into its token's life.
      {"a new token too soon", withToken(key_.token(kKeyId, kTeamId, issuedAt_), plain), 429,
       "TooManyProviderTokenUpdates", "only 10 min after it; a token issued from "},
  };
  rows[0].request.headers[1] = "apns-topic: com.example.other";
  rows[6].request.method = "PUT";
  // The token in use is taken with the first push.
  const Request good = alertInUse(plain);
  const Reply first = send(good);
  ASSERT_EQ(first.status, 200) << first.body;
  std::vector<std::string> refusedIds;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = send(row.request);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_EQ(reply.body, std::string(R"({"reason":")") + row.reason + R"("})");
    refusedIds.push_back(reply.apnsId);
  }
  for (int more = 0; more < 2; ++more) ASSERT_EQ(send(good).status, 200);
  for (int shown = 0; shown < 3; ++shown) ASSERT_TRUE(phone_->readLine()) << phone_->errorText();
  EXPECT_EQ(stopPhone(), std::vector<std::string>());

  const std::string error = phone_->errorText();
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const std::string said = "RavelwickWake: push " + refusedIds[index] + ": refused " +
                             std::to_string(row.status) + " " + row.reason + ": ";
    const std::size_t at = error.find(said);
    ASSERT_NE(at, std::string::npos) << row.name << ": " << said << " in\n" << error;
    const std::string line = error.substr(at, error.find('\n', at) - at);
    EXPECT_NE(line.find(row.inLine), std::string::npos) << row.name << ": " << line;
  }
  EXPECT_NE(error.find("RavelwickWake: 3 pushes shown, 0 rewritten; not rewritten: 3 "
                       "not-for-extension\n"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("RavelwickWake: refused by the push-service endpoint: 1 "
                       "DeviceTokenNotForTopic, 1 ExpiredProviderToken, 4 InvalidProviderToken, "
                       "1 MethodNotAllowed, 1 PayloadTooLarge, 1 TooManyProviderTokenUpdates\n"),
            std::string::npos)
      << error;
  // Nothing of any token: not the whole, nor its signature segment.
  for (const Row& row : rows) {
    const std::string token = row.request.headers[0].substr(row.request.headers[0].find(' ') + 8);
    ASSERT_FALSE(token.empty()) << row.name;
    EXPECT_EQ(error.find(token), std::string::npos) << row.name;
    const std::string signature = token.substr(token.rfind('.') + 1);
    if (signature.size() > 8) {
      EXPECT_EQ(error.find(signature), std::string::npos) << row.name << ": " << signature;
    }
  }
}

TEST_F(PushServiceEndToEndTest, OtherPushTypesAreAcceptedNotShownAndSaidInOneLine) {
  struct Row {
    const char* type;
    std::string topic;
    std::string payload;
  };
  const std::vector<Row> rows = {
      {"background", kTopic, R"({"aps":{"content-available":1}})"},
      {"voip", std::string(kTopic) + ".voip", R"({"call":"incoming"})"},
      {"liveactivity", std::string(kTopic) + ".push-type.liveactivity",
       R"({"aps":{"event":"update","timestamp":1,"content-state":{}}})"},
  };
  std::vector<std::string> ids;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    Request request;
    request.headers = {bearer(key_), "apns-topic: " + row.topic,
                       std::string("apns-push-type: ") + row.type, "apns-priority: 5"};
    request.body = row.payload;
    const Reply reply = send(request);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200) << reply.body;
    ids.push_back(reply.apnsId);
  }
  // An alert behind them is shown first: none of them was.
  const Reply shown = send(alert(R"({"aps":{"alert":"plain"}})"));
  ASSERT_EQ(shown.status, 200);
  const std::optional<std::string> line = phone_->readLine();
  ASSERT_TRUE(line) << phone_->errorText();
  EXPECT_EQ(parse(*line)["apnsId"], shown.apnsId) << *line;
  EXPECT_EQ(parse(*line)["via"], "host") << *line;
  EXPECT_EQ(parse(*line)["why"]["code"], "not-for-extension") << *line;
  EXPECT_EQ(stopPhone(), std::vector<std::string>());

  const std::string error = phone_->errorText();
  EXPECT_EQ(lineCount(error), 1 + rows.size()) << error;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const std::string said = "push " + ids[index] + " is a " + rows[index].type + " push";
    EXPECT_NE(error.find(said), std::string::npos) << said << " in\n" << error;
  }
  EXPECT_EQ(error.find(shown.apnsId), std::string::npos) << error;
}

TEST_F(PushServiceEndToEndTest, ConcurrentStreamsAndConnectionsAreEachShownOnce) {
  // Fewer than the host's window, so that every push is accepted.
  constexpr int kConnections = 4;
  constexpr int kStreamsEach = 10;
  std::vector<std::vector<Reply>> replies(kConnections);
  std::vector<std::thread> clients;
  for (int connection = 0; connection < kConnections; ++connection) {
    clients.emplace_back([this, connection, &replies] {
      std::vector<Request> requests;
      for (int stream = 0; stream < kStreamsEach; ++stream) {
        const std::string receipt = std::to_string(connection) + "-" + std::to_string(stream);
        requests.push_back(alert(stream % 2
                                     ? wakePush(wakeServer_.origin("/three"), receipt)
                                     : R"({"aps":{"alert":"plain"},"n":")" + receipt + R"("})"));
      }
      replies[connection] = sendTogether(requests);
    });
  }
  for (std::thread& client : clients) client.join();

  std::set<std::string> accepted;
  for (const std::vector<Reply>& connection : replies) {
    for (const Reply& reply : connection) {
      EXPECT_EQ(reply.result, CURLE_OK);
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_TRUE(accepted.insert(reply.apnsId).second) << "apns-id twice: " << reply.apnsId;
    }
  }
  ASSERT_EQ(accepted.size(), static_cast<std::size_t>(kConnections * kStreamsEach));
  std::map<std::string, int> timesShown;
  int rewritten = 0;
  for (std::size_t count = 0; count < accepted.size(); ++count) {
    const std::optional<std::string> line = phone_->readLine(milliseconds(30000));
    ASSERT_TRUE(line) << count << " shown; " << phone_->errorText();
    const JSONValue shown = parse(*line);
    ++timesShown[shown["apnsId"].get<std::string>()];
    if (shown["body"] == kThreeWaiting) ++rewritten;
  }
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
  EXPECT_EQ(timesShown.size(), accepted.size());
  for (const auto& [apnsId, times] : timesShown) {
    EXPECT_EQ(accepted.count(apnsId), 1u) << apnsId;
    EXPECT_EQ(times, 1) << apnsId;
  }
  EXPECT_EQ(rewritten, kConnections * kStreamsEach / 2);
  EXPECT_EQ(wakeServer_.requestCount(), static_cast<std::size_t>(kConnections * kStreamsEach / 2));
}

TEST_F(PushServiceEndToEndTest, AStopSignalShowsEveryAcceptedPushAsSent) {
  constexpr int kPending = 3;
  std::set<std::string> accepted;
  for (int push = 0; push < kPending; ++push) {
    const Reply reply = send(alert(wakePush(wakeServer_.origin("/held"))));
    ASSERT_EQ(reply.status, 200) << reply.body;
    accepted.insert(reply.apnsId);
  }
  // The extension is waiting for the wake server's answer.
  ASSERT_TRUE(wakeServer_.waitForRequests(1, milliseconds(20000))) << phone_->errorText();
  const std::vector<std::string> lines = stopPhone();
  std::set<std::string> shown;
  for (const std::string& line : lines) {
    const JSONValue push = parse(line);
    EXPECT_EQ(push["via"], "host") << line;
    EXPECT_EQ(push["body"], kOriginal) << line;
    EXPECT_EQ(push["why"]["code"], "phone-stopped") << line;
    EXPECT_TRUE(shown.insert(push["apnsId"].get<std::string>()).second) << line;
  }
  EXPECT_EQ(shown, accepted);
}

TEST_F(PushServiceEndToEndTest, AFullPhoneAnswersTooManyRequestsAndShowsOnlyWhatItTook) {
  // Wake pushes whose extension waits on the wake server fill the host.
  std::set<std::string> accepted;
  std::set<std::string> refused;
  fillUntilRefused(wakePush(wakeServer_.origin("/held")), kWakeCapacity, accepted, refused);
  ASSERT_FALSE(refused.empty()) << accepted.size() << " accepted, none refused";
  // Wake pushes held up on a slow server cost ordinary alerts nothing: they
  // need no extension, and are taken and shown at once.
  for (int i = 0; i < 3; ++i) {
    const Reply ordinary = send(alert(R"({"aps":{"alert":"plain"}})"));
    ASSERT_EQ(ordinary.status, 200) << ordinary.body;
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << phone_->errorText();
    EXPECT_EQ(parse(*line)["apnsId"], ordinary.apnsId) << *line;
    EXPECT_EQ(parse(*line)["via"], "host") << *line;
  }
  // And still no room for another wake push.
  EXPECT_EQ(send(alert(wakePush(wakeServer_.origin("/held")))).status, 429);
  // Once the wake server answers, every push the phone took is rewritten,
  // those it held back for room too, with no further request to wake it.
  wakeServer_.release();
  std::multiset<std::string> shown;
  for (std::size_t index = 0; index < accepted.size(); ++index) {
    std::optional<std::string> line = phone_->readLine(milliseconds(20000));
    ASSERT_TRUE(line) << "only " << index << " of " << accepted.size() << " shown";
    const JSONValue push = parse(*line);
    EXPECT_EQ(push["via"], "extension");
    EXPECT_EQ(push["body"], kThreeWaiting);
    shown.insert(push["apnsId"].get<std::string>());
  }
  EXPECT_EQ(shown, std::multiset<std::string>(accepted.begin(), accepted.end()));
  EXPECT_EQ(stopPhone().size(), 0u);
}

TEST_F(PushServiceEndToEndTest, AStopSignalShowsEveryPushAnsweredWhileTheHostWasFull) {
  // With the wake server holding its answers the phone takes a window's
  // worth to the extension, as many to wait for room and as many queued for
  // the host to take, and refuses the rest. A stop shows every push it
  // answered 200, wherever the push waits.
  std::set<std::string> accepted;
  std::set<std::string> refused;
  fillUntilRefused(wakePush(wakeServer_.origin("/held")), kWakeCapacity, accepted, refused);
  ASSERT_FALSE(refused.empty()) << accepted.size() << " accepted, none refused";
  EXPECT_EQ(accepted.size(), kWakeCapacity);
  ASSERT_TRUE(wakeServer_.waitForRequests(1, milliseconds(20000))) << phone_->errorText();
  std::multiset<std::string> shown;
  for (const std::string& line : stopPhone()) {
    const JSONValue push = parse(line);
    EXPECT_EQ(push["via"], "host") << line;
    shown.insert(push["apnsId"].get<std::string>());
  }
  EXPECT_EQ(shown.size(), accepted.size());
  EXPECT_EQ(shown, std::multiset<std::string>(accepted.begin(), accepted.end()));
}

// Ordinary alerts wait for nothing but standard output: while nobody reads
// it, they are taken up to the bound on unwritten lines, then answered 429,
// and every one taken is shown once output is read again.
TEST_F(PushServiceEndToEndTest, AnUnreadOutputRefusesOrdinaryAlertsOnceItsBoundIsReached) {
  constexpr int kBatch = 50;
  constexpr int kMostBatches = 40;
  phone_->pauseOutput(true);
  std::vector<std::string> accepted;
  bool refused = false;
  for (int batch = 0; batch < kMostBatches && !refused; ++batch) {
    const std::vector<Request> requests(kBatch, alert(R"({"aps":{"alert":"plain"}})"));
    for (const Reply& reply : sendTogether(requests)) {
      ASSERT_EQ(reply.result, CURLE_OK);
      if (reply.status == 200) {
        accepted.push_back(reply.apnsId);
      } else {
        EXPECT_EQ(reply.status, 429);
        EXPECT_EQ(reply.body, R"({"reason":"TooManyRequests"})");
        refused = true;
      }
    }
  }
  EXPECT_TRUE(refused) << accepted.size() << " taken with nobody reading";
  phone_->pauseOutput(false);
  std::set<std::string> shown;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << "only " << i << " of " << accepted.size() << " shown";
    shown.insert(parse(*line)["apnsId"].get<std::string>());
  }
  EXPECT_EQ(shown, std::set<std::string>(accepted.begin(), accepted.end()));
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
}

// The shown line says how the push was sent, so that a developer can check
// what their client sent, and which earlier push a collapse id replaces.
TEST_F(PushServiceEndToEndTest, TheShownLineSaysHowThePushWasSentAndWhatItReplaces) {
  Request first = alert(R"({"aps":{"alert":"1-0"}})");
  first.headers.insert(first.headers.end(),
                       {"apns-priority: 5", "apns-expiration: 0", "apns-collapse-id: score"});
  const Reply firstReply = send(first);
  ASSERT_EQ(firstReply.status, 200);
  Request second = alert(R"({"aps":{"alert":"2-0"}})");
  second.headers.push_back("apns-collapse-id: score");
  const Reply secondReply = send(second);
  ASSERT_EQ(secondReply.status, 200);
  const Reply plain = send(alert(R"({"aps":{"alert":"news"}})"));
  ASSERT_EQ(plain.status, 200);

  const JSONValue expected[] = {
      {{"apnsId", firstReply.apnsId},
       {"pushType", "alert"},
       {"priority", 5},
       {"expiration", 0},
       {"collapseId", "score"}},
      {{"apnsId", secondReply.apnsId},
       {"pushType", "alert"},
       {"priority", 10},
       {"collapseId", "score"},
       {"replaces", firstReply.apnsId}},
      {{"apnsId", plain.apnsId}, {"pushType", "alert"}, {"priority", 10}},
  };
  for (const JSONValue& fields : expected) {
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << phone_->errorText();
    const JSONValue shown = parse(*line);
    for (const auto& [key, value] : fields.items()) EXPECT_EQ(shown[key], value) << *line;
    for (const char* absent : {"expiration", "collapseId", "replaces"}) {
      if (!fields.contains(absent)) {
        EXPECT_FALSE(shown.contains(absent)) << *line;
      }
    }
  }
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
}

// A client that resets every stream as soon as its answer comes, with
// thousands of pushes on one connection (as some provider libraries do): it
// is served to the end, no push on a stream above the last of any GOAWAY is
// shown, and every push answered 200 is shown once.
TEST_F(PushServiceEndToEndTest, NothingAboveAGoawaysLastStreamIsShown) {
  constexpr int kStreams = 3000;
  RawClient tidy(port_, certificates_.authorityFile());
  ASSERT_TRUE(tidy.ready());
  tidy.resetWhenAnswered = true;
  std::map<std::string, std::int32_t> streamOfPush;
  const std::string token = key_.token(kKeyId, kTeamId, issuedAt_);
  for (int i = 0; i < kStreams; ++i) {
    const std::string id = PushService::makeApnsId();
    streamOfPush[id] = tidy.submitRequest({{":method", "POST"},
                                           {":scheme", "https"},
                                           {":authority", "127.0.0.1"},
                                           {":path", std::string("/3/device/") + kDeviceToken},
                                           {"authorization", "bearer " + token},
                                           {"apns-topic", kTopic},
                                           {"apns-id", id}},
                                          R"({"aps":{"alert":"tidy"}})");
  }
  ASSERT_TRUE(tidy.flush());
  tidy.pumpUntil(
      [&] { return static_cast<int>(tidy.headers.size()) == kStreams || tidy.goaway.has_value(); },
      std::chrono::seconds(60));
  tidy.pumpUntil([&] { return tidy.closed; }, std::chrono::seconds(2));
  const std::int32_t last = tidy.goawayLastStreamId.value_or(INT32_MAX);
  std::set<std::string> answered;
  for (const auto& [id, stream] : streamOfPush) {
    if (tidy.status(stream) == "200") answered.insert(id);
  }
  // Every line shown so far, and those of pushes taken but not yet shown.
  std::multiset<std::string> shown;
  for (const std::string& line : stopPhone()) {
    const std::string id = parse(line)["apnsId"].get<std::string>();
    shown.insert(id);
    const auto sent = streamOfPush.find(id);
    ASSERT_NE(sent, streamOfPush.end()) << line;
    EXPECT_LE(sent->second, last) << "shown above the GOAWAY's last stream " << last;
  }
  EXPECT_EQ(shown, std::multiset<std::string>(answered.begin(), answered.end()));
  // Resets of streams already answered cost the phone nothing: such a
  // client is served to the end, never sent away.
  EXPECT_FALSE(tidy.goaway.has_value()) << "sent away at stream " << last;
  EXPECT_EQ(tidy.headers.size(), static_cast<std::size_t>(kStreams));
}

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
