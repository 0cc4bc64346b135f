// Extra trust anchors for TLS: certificates read once from PEM files and
// added to the certificate store of every TLS context that asks. Immutable
// after construction and safe to use from any thread; unreadable files and
// PEM blocks that are not certificates are skipped, never reported.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

class TrustAnchors {
 public:
  explicit TrustAnchors(const std::vector<std::string>& files);

  // Adds every anchor to `store`, which takes its own reference to each; an
  // anchor already present is ignored.
  void addTo(X509_STORE* store) const;

 private:
  struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
  };
  std::vector<std::unique_ptr<X509, CertificateDeleter>> certificates_;
};
