// The phone taking pushes as the push service's provider API, from outside,
// for the end-to-end tests of tests/phone/PushService*Test.cpp: the real
// RavelwickWake started with --apns on a loopback port (PushServiceEndToEndTest,
// the fixture), a real HTTP/2 client (libcurl) sending signed requests
// (Transfer), and an HTTPS wake server inside the test that the extension
// reports to. Each test program includes it once.
#pragma once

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

namespace push_service_test {

using std::chrono::milliseconds;

constexpr char kDeviceToken[] = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";
constexpr char kTopic[] = "com.example.ravelwick";
constexpr char kKeyId[] = "ABC123DEFG";
constexpr char kTeamId[] = "DEF123GHIJ";
constexpr char kOriginal[] = "Your texts are ready to go out.";
constexpr char kThreeWaiting[] =
    "3 texts are waiting to go out. Tap if they don't send by themselves.";

inline std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline JSONValue parse(const std::string& line) {
  std::optional<JSONValue> parsed = JSONSerialization::JSONObjectWithData(line);
  return parsed ? *parsed : JSONValue();
}

inline std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A wake push as the wake server sends it: mutable, so the extension gets
// it, and pointing at the wake server's `origin`.
inline std::string wakePush(const std::string& origin, const std::string& receipt = "receipt-1") {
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

inline size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

inline size_t readApnsId(char* data, size_t size, size_t count, void* user) {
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

}  // namespace push_service_test
