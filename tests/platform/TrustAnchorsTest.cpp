#include "platform/TrustAnchors.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/support/TestCertificates.h"

namespace {

std::unique_ptr<X509, decltype(&X509_free)> readCertificate(const std::string& file) {
  BIO* input = BIO_new_file(file.c_str(), "r");
  X509* certificate = input ? PEM_read_bio_X509(input, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(input);
  return {certificate, &X509_free};
}

// True when `leafFile`'s certificate verifies against a store holding only
// what `anchors` added.
bool verifies(const TrustAnchors& anchors, const std::string& leafFile) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  anchors.addTo(store.get());
  auto leaf = readCertificate(leafFile);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  if (!leaf || !X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr)) {
    return false;
  }
  return X509_verify_cert(context.get()) == 1;
}

TEST(TrustAnchors, TrustsWhatTheFilesHoldAndSkipsWhatTheyCannotGive) {
  TestCertificates certificates;
  const std::string notPEM = certificates.directory() + "/not-a-certificate.pem";
  std::ofstream(notPEM) << "-----BEGIN PRIVATE NOTE-----\naGVsbG8=\n-----END PRIVATE NOTE-----\n";

  EXPECT_TRUE(verifies(TrustAnchors({certificates.authorityFile()}),
                       certificates.loopback().certificateFile));
  // Unreadable and non-certificate files are skipped; the rest still counts.
  EXPECT_TRUE(verifies(TrustAnchors({"/nonexistent.pem", notPEM, certificates.authorityFile()}),
                       certificates.loopback().certificateFile));
  EXPECT_FALSE(verifies(TrustAnchors({"/nonexistent.pem", notPEM}),
                        certificates.loopback().certificateFile));
  // Adding an anchor the store already holds is harmless.
  TrustAnchors twice({certificates.authorityFile(), certificates.authorityFile()});
  EXPECT_TRUE(verifies(twice, certificates.loopback().certificateFile));
}

}  // namespace
