// The endpoint's test fixture: a ProviderEndpoint started on 127.0.0.1 with
// the test device, certificates and provider key, whose accepted pushes go
// to a Phone that records them, as it records the refusals. Tests restart it with other options
// through start(). The Phone is called on the endpoint's thread; the rest of the fixture is the
// test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "phone/PushService/ProviderEndpoint.h"
#include "platform/Foundation/NSLock.h"
#include "tests/phone/PushService/CurlClient.h"
#include "tests/phone/PushService/TestDevice.h"
#include "tests/phone/PushService/TestProviderKey.h"
#include "tests/support/TestCertificates.h"

inline std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What onAccepted and onRefused saw, and what onAccepted answers.
class Phone {
 public:
  bool take(PushService::AcceptedPush push) EXCLUDES(lock_) {
    // While held, the endpoint's thread waits here, as a slow phone would
    // make it wait; bounded, so that a failing test still ends.
    entered_.fetch_add(1);
    for (int i = 0; i < 10'000 && held_.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    NSLockGuard guard(lock_);
    if (full_) return false;
    pushes_.push_back(std::move(push));
    return true;
  }
  void refused(const PushService::Refusal& refusal) EXCLUDES(lock_) {
    NSLockGuard guard(lock_);
    refusals_.push_back(refusal);
  }
  std::vector<PushService::Refusal> refusals() EXCLUDES(lock_) {
    NSLockGuard guard(lock_);
    return refusals_;
  }
  void hold(bool held) { held_.store(held); }
  int entered() const { return entered_.load(); }
  std::vector<PushService::AcceptedPush> pushes() EXCLUDES(lock_) {
    NSLockGuard guard(lock_);
    return pushes_;
  }
  void setFull(bool full) EXCLUDES(lock_) {
    NSLockGuard guard(lock_);
    full_ = full;
  }

 private:
  NSLock lock_;
  std::vector<PushService::AcceptedPush> pushes_ GUARDED_BY(lock_);
  std::vector<PushService::Refusal> refusals_ GUARDED_BY(lock_);
  bool full_ GUARDED_BY(lock_) = false;
  std::atomic<bool> held_{false};
  std::atomic<int> entered_{0};
};

class ProviderEndpointTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // RawClient writes with OpenSSL's socket BIO, which may write to a
    // socket the endpoint has just closed; that must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
  }

  ProviderEndpoint::Options options(std::string address = "127.0.0.1") const {
    ProviderEndpoint::Options options;
    options.address = std::move(address);
    options.port = 0;
    options.certificateFile = certificates_.loopback().certificateFile;
    options.keyFile = certificates_.loopback().privateKeyFile;
    options.deviceToken = kDeviceToken;
    options.topic = kTopic;
    options.providerKeyFile = key_.privateKeyFile();
    options.keyId = kKeyId;
    options.teamId = kTeamId;
    options.handshakeTimeout = std::chrono::seconds(1);
    options.requestTimeout = std::chrono::seconds(1);
    return options;
  }

  void start(ProviderEndpoint::Options endpointOptions) {
    if (!endpointOptions.onRefused) {
      endpointOptions.onRefused = [this](const PushService::Refusal& refusal) {
        phone_.refused(refusal);
      };
    }
    std::string error;
    endpoint_ = ProviderEndpoint::start(
        std::move(endpointOptions),
        [this](PushService::AcceptedPush push) { return phone_.take(std::move(push)); }, error);
    ASSERT_TRUE(endpoint_) << error;
  }
  void SetUp() override { start(options()); }

  // Every token of a test is issued at one time, as a provider keeps one
  // token for twenty minutes and more.
  std::string bearer(std::int64_t issuedAt = 0) const {
    if (issuedAt == 0) issuedAt = issuedAt_;
    return "authorization: bearer " + key_.token(kKeyId, kTeamId, issuedAt);
  }

  // A request that the endpoint accepts.
  Request good() const {
    Request request;
    request.headers = {bearer(), std::string("apns-topic: ") + kTopic, "apns-push-type: alert"};
    return request;
  }

  std::unique_ptr<Client> client(std::string host = "127.0.0.1") const {
    return std::make_unique<Client>(std::move(host), endpoint_->port(),
                                    certificates_.authorityFile());
  }

  std::vector<std::pair<std::string, std::string>> goodFields() const {
    return {{":method", "POST"},
            {":scheme", "https"},
            {":authority", "127.0.0.1"},
            {":path", std::string("/3/device/") + kDeviceToken},
            {"authorization", "bearer " + key_.token(kKeyId, kTeamId, issuedAt_)},
            {"apns-topic", kTopic}};
  }

  TestCertificates certificates_;
  TestProviderKey key_;
  const std::int64_t issuedAt_ = secondsNow();
  Phone phone_;
  std::unique_ptr<ProviderEndpoint> endpoint_;
};
