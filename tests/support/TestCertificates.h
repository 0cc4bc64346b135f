// Throwaway X.509 material for TLS tests. Constructing a TestCertificates
// generates a certificate authority and several server identities with
// OpenSSL and writes them as PEM files into a fresh temporary directory; the
// directory and its files are removed when the object is destroyed. Nothing
// is shared between instances; generation throws std::runtime_error on
// failure.
#pragma once

#include <string>

// One server identity: a certificate and its private key, as PEM files.
struct TestIdentity {
  std::string certificateFile;
  std::string privateKeyFile;
};

class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& directory() const { return directory_; }

  // The authority's own certificate: the file a client adds as trust anchor.
  const std::string& authorityFile() const { return authorityFile_; }

  // Signed by the authority, valid now, for 127.0.0.1, ::1 and localhost.
  const TestIdentity& loopback() const { return loopback_; }
  // Valid now for the same names, but signed by itself (not by the authority).
  const TestIdentity& selfSigned() const { return selfSigned_; }
  // Signed by the authority for the loopback names; its validity has ended.
  const TestIdentity& expired() const { return expired_; }
  // Signed by the authority, valid now, but only for "wrong-host.invalid".
  const TestIdentity& wrongHost() const { return wrongHost_; }
  // Valid now for the loopback names, signed by another authority ("Ravelwick
  // Other Authority"), which no client is given.
  const TestIdentity& untrusted() const { return untrusted_; }

 private:
  std::string directory_;
  std::string authorityFile_;
  TestIdentity loopback_;
  TestIdentity selfSigned_;
  TestIdentity expired_;
  TestIdentity wrongHost_;
  TestIdentity untrusted_;
};

// The certificate in the PEM file `certificateFile` as a TRUSTED CERTIFICATE
// block (what openssl x509 -trustout writes), carrying an alias and the
// purpose `purposeNid` (NID_server_auth, say) as trusted, or as rejected
// when `trusted` is false. Throws std::runtime_error when it cannot be made.
std::string trustedCertificateBlock(const std::string& certificateFile, int purposeNid,
                                    bool trusted);
