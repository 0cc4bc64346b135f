#include "tests/phone/PushService/TestProviderKey.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

void writeFile(const std::string& path, int (*write)(BIO*, EVP_PKEY*), EVP_PKEY* key) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  if (!file || write(file, key) != 1) {
    BIO_free(file);
    throw std::runtime_error("cannot write " + path);
  }
  BIO_free(file);
}

int writePrivate(BIO* file, EVP_PKEY* key) {
  return PEM_write_bio_PKCS8PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
}
int writePublic(BIO* file, EVP_PKEY* key) { return PEM_write_bio_PUBKEY(file, key); }

}  // namespace

std::string encodeBase64URL(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

TestProviderKey::TestProviderKey() {
  char pattern[] = "/tmp/provider-key-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary directory");
  directory_ = pattern;
  key_ = EVP_EC_gen("P-256");
  if (!key_) throw std::runtime_error("cannot make a P-256 key");
  privateKeyFile_ = directory_ + "/AuthKey.p8";
  publicKeyFile_ = directory_ + "/AuthKey.pub.pem";
  writeFile(privateKeyFile_, writePrivate, key_);
  writeFile(publicKeyFile_, writePublic, key_);
}

TestProviderKey::~TestProviderKey() {
  EVP_PKEY_free(key_);
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string TestProviderKey::sign(std::string_view headerJSON, std::string_view claimsJSON) const {
  const std::string input = encodeBase64URL(headerJSON) + "." + encodeBase64URL(claimsJSON);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string der;
  if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(context, nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    EVP_MD_CTX_free(context);
    throw std::runtime_error("cannot sign");
  }
  der.resize(length);
  if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    EVP_MD_CTX_free(context);
    throw std::runtime_error("cannot sign");
  }
  EVP_MD_CTX_free(context);
  der.resize(length);

  // DER (SEQUENCE of two INTEGERs) to JOSE: r and s, 32 bytes each.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  if (!signature) throw std::runtime_error("cannot read the signature");
  std::string jose(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(signature), reinterpret_cast<unsigned char*>(jose.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(signature), reinterpret_cast<unsigned char*>(jose.data()) + 32, 32);
  ECDSA_SIG_free(signature);
  return input + "." + encodeBase64URL(jose);
}

std::string TestProviderKey::token(std::string_view keyId, std::string_view teamId,
                                   std::int64_t issuedAt) const {
  const std::string header = R"({"alg":"ES256","kid":")" + std::string(keyId) + R"("})";
  const std::string claims =
      R"({"iss":")" + std::string(teamId) + R"(","iat":)" + std::to_string(issuedAt) + "}";
  return sign(header, claims);
}
