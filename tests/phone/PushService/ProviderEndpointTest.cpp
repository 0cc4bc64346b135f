// The endpoint's public face: start() refuses what it cannot serve, stop()
// tells every client first.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <functional>
#include <string>

#include "phone/PushService/ProviderEndpoint.h"
#include "tests/phone/PushService/EndpointFixture.h"
#include "tests/phone/PushService/RawClient.h"

namespace {

using PushService::AcceptedPush;

TEST_F(ProviderEndpointTest, StopsWithARequestHalfway) {
  RawClient slow(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(slow.ready());
  slow.openStream(goodFields());
  ASSERT_TRUE(slow.pumpUntil([&] { return slow.settingsReceived; }));
  endpoint_->stop();
  endpoint_->stop();
  EXPECT_TRUE(slow.pumpUntil([&] { return slow.closed; }));
  // Told first, as the push service tells its clients when it goes down.
  ASSERT_TRUE(slow.goaway.has_value());
  EXPECT_EQ(slow.goawayCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(*slow.goaway, R"({"reason":"Shutdown"})");
}

TEST_F(ProviderEndpointTest, StartFailsWithAReason) {
  const auto accept = [](AcceptedPush) { return true; };
  using Edit = std::function<void(ProviderEndpoint::Options&)>;
  const Edit edits[] = {
      [](ProviderEndpoint::Options& o) { o.certificateFile = "/nonexistent.pem"; },
      [](ProviderEndpoint::Options& o) { o.keyFile = o.certificateFile; },
      [](ProviderEndpoint::Options& o) { o.providerKeyFile = o.certificateFile; },
      [](ProviderEndpoint::Options& o) { o.deviceToken = "not hex"; },
      [](ProviderEndpoint::Options& o) { o.topic.clear(); },
      [](ProviderEndpoint::Options& o) { o.address = "localhost"; },
      [this](ProviderEndpoint::Options& o) { o.port = endpoint_->port(); },
  };
  for (const Edit& edit : edits) {
    ProviderEndpoint::Options bad = options();
    edit(bad);
    std::string error;
    EXPECT_FALSE(ProviderEndpoint::start(bad, accept, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
