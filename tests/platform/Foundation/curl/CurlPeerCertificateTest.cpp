// The certificate a peer presents, as the record describes it (bounded
// whatever the certificate carries), and the witness that keeps it during a
// handshake without changing the handshake's verdict.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/Foundation/curl/CurlPeerCertificate.h"
#include "tests/support/TestCertificates.h"

namespace {

struct Freed {
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freed>;

Owned<X509> readCertificate(const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  Owned<X509> certificate(file ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(file);
  return certificate;
}

// A certificate whose subject and names run far past what is said of them.
Owned<X509> sprawlingCertificate() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Owned<X509> certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const std::string common = "\x01" + std::string(60, 'c');
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
  for (int unit = 0; unit < 6; ++unit) {
    const std::string text(60, char('0' + unit));
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(certificate.get(), name);
  std::string names;
  for (int index = 0; index < 20; ++index) {
    names += (index ? ",DNS:" : "DNS:\x01") + std::string(300, char('a' + index)) + ".example";
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str());
  X509_add_ext(certificate.get(), extension, -1);
  X509_EXTENSION_free(extension);
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  return certificate;
}

TEST(CurlPeerCertificateTest, SaysSubjectNamesIssuerAndValidityWithinItsBound) {
  TestCertificates certificates;
  Owned<X509> loopback = readCertificate(certificates.loopback().certificateFile);
  ASSERT_TRUE(loopback);
  const std::string said = describeCertificate(loopback.get());
  EXPECT_EQ(said.rfind("subject \"CN=loopback\", names IP:127.0.0.1, IP:::1, DNS:localhost, "
                       "issuer \"CN=Ravelwick Test Authority\", valid from ",
                       0),
            0u)
      << said;
  EXPECT_NE(said.find(" UTC to "), std::string::npos) << said;

  Owned<X509> sprawling = sprawlingCertificate();
  const std::string bounded = describeCertificate(sprawling.get());
  EXPECT_LE(bounded.size(), CurlPeerCertificate::kMaximumDescriptionBytes);
  // A control character is spelled out, a long name cut, and the names past
  // the first few only counted.
  EXPECT_EQ(bounded.rfind("subject \"OU=5", 0), 0u) << bounded;
  EXPECT_NE(bounded.find("names DNS:\\x01aaa"), std::string::npos) << bounded;
  EXPECT_EQ(bounded.find('\x01'), std::string::npos);
  EXPECT_EQ(bounded.find(std::string(200, 'a')), std::string::npos) << bounded;
  EXPECT_NE(bounded.find(std::string(100, 'a') + "…, DNS:bbb"), std::string::npos) << bounded;
  EXPECT_NE(bounded.find("OU=444444444444444444444444444444444444444444444444444444444444,…\""),
            std::string::npos)
      << bounded;
  EXPECT_NE(bounded.find("DNS:hhh"), std::string::npos) << bounded;
  EXPECT_EQ(bounded.find("DNS:iii"), std::string::npos) << bounded;
  EXPECT_NE(bounded.find(" and 12 more, issuer \"OU=5"), std::string::npos) << bounded;
  EXPECT_NE(bounded.find(" UTC to "), std::string::npos) << bounded;
}

// One handshake in memory: a client that verifies with `trusted` as its only
// root, against a server presenting `identity`; true when it succeeds.
bool handshake(SSL_CTX* client, const TestIdentity& identity) {
  Owned<SSL_CTX> serverContext(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate_file(serverContext.get(), identity.certificateFile.c_str(),
                               SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(serverContext.get(), identity.privateKeyFile.c_str(),
                              SSL_FILETYPE_PEM);
  Owned<SSL> server(SSL_new(serverContext.get()));
  Owned<SSL> peer(SSL_new(client));
  BIO* clientSide = nullptr;
  BIO* serverSide = nullptr;
  BIO_new_bio_pair(&clientSide, 0, &serverSide, 0);
  SSL_set_bio(peer.get(), clientSide, clientSide);
  SSL_set_bio(server.get(), serverSide, serverSide);
  SSL_set_connect_state(peer.get());
  SSL_set_accept_state(server.get());
  for (int round = 0; round < 20; ++round) {
    const int done = SSL_do_handshake(peer.get());
    if (done == 1) return true;
    if (SSL_get_error(peer.get(), done) != SSL_ERROR_WANT_READ) return false;
    SSL_do_handshake(server.get());
  }
  return false;
}

int rejectEverything(int, X509_STORE_CTX*) { return 0; }

TEST(CurlPeerCertificateTest, KeepsThePresentedCertificateAndLeavesTheVerdictAlone) {
  TestCertificates certificates;
  Owned<X509> authority = readCertificate(certificates.authorityFile());
  for (const bool rejectingBefore : {false, true}) {
    SCOPED_TRACE(rejectingBefore);
    Owned<SSL_CTX> client(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), authority.get());
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER,
                       rejectingBefore ? &rejectEverything : nullptr);
    auto witness = std::make_shared<CurlPeerCertificate>();
    EXPECT_EQ(witness->describe(), "");
    CurlPeerCertificate::watch(client.get(), witness);

    // Trusted: it still succeeds, unless the callback before rejects it.
    EXPECT_EQ(handshake(client.get(), certificates.loopback()), !rejectingBefore);
    EXPECT_NE(witness->describe().find("CN=loopback"), std::string::npos) << witness->describe();
    // Not trusted: it still fails, and the witness names what was presented.
    EXPECT_FALSE(handshake(client.get(), certificates.selfSigned()));
    EXPECT_NE(witness->describe().find("subject \"CN=self-signed\""), std::string::npos)
        << witness->describe();
  }
}

}  // namespace
