// The warm-up must really complete a handshake: one that silently fails
// early leaves every later handshake to pay the library's first-use costs,
// and nothing else would notice.
#include "platform/Foundation/curl/TLSWarmUp.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

namespace {

TEST(TLSWarmUp, CompletesAHandshakeAndLeavesNoErrorBehind) {
  EXPECT_TRUE(TLSWarmUp::run());
  EXPECT_EQ(ERR_peek_error(), 0u);
  // Again in the same process: nothing it made the first time is in the way.
  EXPECT_TRUE(TLSWarmUp::run());
}

}  // namespace
