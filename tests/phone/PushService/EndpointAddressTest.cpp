// "ADDRESS:PORT" as the command line gives it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "phone/PushService/ProviderEndpoint.h"

namespace {

TEST(ProviderEndpointAddress, SplitsAddressAndPort) {
  using Parsed = std::optional<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(ProviderEndpoint::parseListenAddress("127.0.0.1:2197"), Parsed({"127.0.0.1", 2197}));
  EXPECT_EQ(ProviderEndpoint::parseListenAddress("[::1]:443"), Parsed({"::1", 443}));
  EXPECT_EQ(ProviderEndpoint::parseListenAddress("0.0.0.0:0"), Parsed({"0.0.0.0", 0}));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":443", "::1:443", "[::1]", "[]:1",
                          "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:44a"}) {
    EXPECT_EQ(ProviderEndpoint::parseListenAddress(bad), std::nullopt) << bad;
  }
}

}  // namespace
