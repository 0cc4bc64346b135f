// The warm-up must really complete a handshake: one that silently fails
// early leaves every later handshake to pay the library's first-use costs,
// and nothing else would notice. And it must leave behind only what a
// client's handshake would: every process forked after it carries it all.
#include "platform/Foundation/curl/TLSWarmUp.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "phone/cli/SanitizerBuild.h"

namespace {

TEST(TLSWarmUp, CompletesAHandshakeAndLeavesNoErrorBehind) {
  EXPECT_TRUE(TLSWarmUp::run());
  EXPECT_EQ(ERR_peek_error(), 0u);
  // Again in the same process: nothing it made the first time is in the way.
  EXPECT_TRUE(TLSWarmUp::run());
}

// The library's key encoders, which no client handshake uses, are built on
// first use and kept for the life of the process: at least this much heap.
constexpr std::size_t kEncodersAtLeast = 16 * 1024;

TEST(TLSWarmUp, LeavesTheKeyEncodersUnbuilt) {
  if (kSanitizerBuild) GTEST_SKIP() << "a sanitizer's allocator keeps its own accounts";
  ASSERT_TRUE(TLSWarmUp::run());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  // A public key encoded as a certificate carries it: through the encoders,
  // which cost their full size only if the warm-up has not built them.
  const std::size_t before = mallinfo2().uordblks;
  unsigned char* encoded = nullptr;
  EXPECT_GT(i2d_PUBKEY(key, &encoded), 0);
  const std::size_t after = mallinfo2().uordblks;
  OPENSSL_free(encoded);
  EVP_PKEY_free(key);
  EXPECT_GE(after - before, kEncodersAtLeast);
}

}  // namespace
