#include "platform/TrustAnchors.h"

#include <openssl/err.h>
#include <openssl/pem.h>

TrustAnchors::TrustAnchors(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    BIO* input = BIO_new_file(file.c_str(), "r");
    if (!input) continue;
    while (X509* certificate = PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) {
      certificates_.emplace_back(certificate);
    }
    BIO_free(input);
  }
  // The loop ends on "no more PEM data"; that is not an error of ours.
  ERR_clear_error();
}

void TrustAnchors::addTo(X509_STORE* store) const {
  for (const auto& certificate : certificates_) X509_STORE_add_cert(store, certificate.get());
  ERR_clear_error();
}
