// What a transfer's TLS handshakes saw of the peer: the certificate it
// presented, kept by a verify callback that leaves OpenSSL's verdict as it
// found it. One witness is shared by the transfer's record and every TLS
// context the transfer set up (a context may outlive the transfer in the
// connection cache, so it holds the witness too); used on the session's
// callback thread only, where every handshake runs.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

class CurlPeerCertificate {
 public:
  CurlPeerCertificate() = default;
  ~CurlPeerCertificate();
  CurlPeerCertificate(const CurlPeerCertificate&) = delete;
  CurlPeerCertificate& operator=(const CurlPeerCertificate&) = delete;

  // Has `witness` keep the certificate presented on each later handshake of
  // `context`, chaining any verify callback the context had. Without memory
  // for it the context is left as it was: verification is never weakened.
  static void watch(SSL_CTX* context, std::shared_ptr<CurlPeerCertificate> witness);

  // The certificate last presented, described: subject, subject alternative
  // names, issuer and validity ("subject \"CN=a\", names DNS:a, issuer
  // \"CN=b\", valid from 2026-01-01 00:00:00 UTC to 2027-01-01 00:00:00
  // UTC"), at most kMaximumDescriptionBytes; empty when none was presented.
  std::string describe() const;

  static constexpr std::size_t kMaximumDescriptionBytes = 2048;

 private:
  static int verify(int preverified, X509_STORE_CTX* store);

  X509* presented_ = nullptr;
};

// `certificate` described as CurlPeerCertificate::describe says.
std::string describeCertificate(X509* certificate);
