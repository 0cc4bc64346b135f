// A throwaway provider signing key for tests: a fresh P-256 key written as
// a PKCS#8 private key file (as a .p8 is) and as a public key file into a
// temporary directory that is removed with the object. It signs provider
// tokens the way a push provider does. Throws std::runtime_error when
// OpenSSL fails.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

class TestProviderKey {
 public:
  TestProviderKey();
  ~TestProviderKey();
  TestProviderKey(const TestProviderKey&) = delete;
  TestProviderKey& operator=(const TestProviderKey&) = delete;

  const std::string& privateKeyFile() const { return privateKeyFile_; }
  const std::string& publicKeyFile() const { return publicKeyFile_; }

  // "<header>.<claims>.<signature>" for the given JSON texts, signed ES256.
  std::string sign(std::string_view headerJSON, std::string_view claimsJSON) const;
  // A well-formed token: {"alg":"ES256","kid":keyId} / {"iss":teamId,"iat":issuedAt}.
  std::string token(std::string_view keyId, std::string_view teamId, std::int64_t issuedAt) const;

 private:
  std::string directory_;
  std::string privateKeyFile_;
  std::string publicKeyFile_;
  EVP_PKEY* key_ = nullptr;
};

// Unpadded base64url of `bytes`.
std::string encodeBase64URL(std::string_view bytes);
