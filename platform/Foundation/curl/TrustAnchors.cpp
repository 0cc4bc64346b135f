#include "platform/Foundation/curl/TrustAnchors.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BIOPointer = std::unique_ptr<BIO, BIODeleter>;

bool isCertificateBlock(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
         std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "5ed36f99.0": a subject hash and a sequence number, as c_rehash and
// openssl rehash name the links of a certificate directory ("….r0" names
// a revocation list).
bool isHashLinkName(const char* name) {
  for (int index = 0; index < 8; ++index) {
    if (!isHexDigit(name[index])) return false;
  }
  if (name[8] != '.' || name[9] == '\0') return false;
  for (const char* digit = name + 9; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
  }
  return true;
}

bool hasHashLinks(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(listing)) {
    if (isHashLinkName(entry->d_name)) {
      found = true;
      break;
    }
  }
  closedir(listing);
  return found;
}

bool isReadableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), R_OK) == 0;
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

void TrustAnchors::CertificateDeleter::operator()(X509* certificate) const {
  X509_free(certificate);
}

TrustAnchors::TrustAnchors(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    BIOPointer input(BIO_new_file(file.c_str(), "r"));
    if (!input) continue;
    while (X509* certificate = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
      certificates_.emplace_back(certificate);
    }
  }
  // The loop ends on "no more PEM data"; that is not an error of ours.
  ERR_clear_error();
}

void TrustAnchors::addTo(X509_STORE* store) const {
  for (const auto& certificate : certificates_) X509_STORE_add_cert(store, certificate.get());
  ERR_clear_error();
}

std::optional<std::string> TrustAnchors::checkFile(const std::string& path) {
  ERR_clear_error();
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return "cannot be read";
  if (S_ISDIR(status.st_mode)) return "is a directory";
  BIOPointer input(BIO_new_file(path.c_str(), "r"));
  if (!input) {
    ERR_clear_error();
    return "cannot be read";
  }
  std::optional<std::string> problem;
  int certificates = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(input.get(), &name, &header, &data, &length) != 1) {
      // The normal end is "no start line"; anything else is a block whose
      // base64 or END line is broken.
      const unsigned long error = ERR_peek_last_error();
      const bool atEnd =
          ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      if (!atEnd) problem = "has a damaged certificate block";
      break;
    }
    if (isCertificateBlock(name)) {
      const unsigned char* cursor = data;
      X509* certificate = std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0
                              ? d2i_X509_AUX(nullptr, &cursor, length)
                              : d2i_X509(nullptr, &cursor, length);
      if (certificate == nullptr || cursor != data + length) {
        problem = "has a damaged certificate block";
      } else {
        ++certificates;
      }
      X509_free(certificate);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (problem) break;
  }
  ERR_clear_error();
  if (problem) return problem;
  if (certificates == 0) return "holds no certificate";
  return std::nullopt;
}

SystemTrustLocations SystemTrustLocations::standard() {
  SystemTrustLocations locations;
  const std::optional<std::string> directory = environmentValue(X509_get_default_cert_dir_env());
  // SSL_CERT_DIR may list several directories, as OpenSSL reads it.
  if (directory) {
    std::string::size_type start = 0;
    while (start <= directory->size()) {
      const std::string::size_type end = directory->find(':', start);
      std::string entry = directory->substr(start, end - start);
      if (!entry.empty()) locations.directories.push_back(std::move(entry));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  locations.directories.push_back(X509_get_default_cert_dir());
  locations.directories.push_back("/etc/ssl/certs");

  if (std::optional<std::string> file = environmentValue(X509_get_default_cert_file_env())) {
    locations.bundleFiles.push_back(*file);
  }
  locations.bundleFiles.push_back(X509_get_default_cert_file());
  for (const char* bundle : {
           "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
           "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
           "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
           "/etc/ssl/ca-bundle.pem",                             // openSUSE
           "/etc/ssl/cert.pem",                                  // Alpine, Arch
           "/etc/pki/tls/cacert.pem",                            // OpenELEC
       }) {
    locations.bundleFiles.emplace_back(bundle);
  }
  return locations;
}

SystemTrustStore findSystemTrustStore(const SystemTrustLocations& locations) {
  for (const std::string& directory : locations.directories) {
    if (hasHashLinks(directory)) return SystemTrustStore{directory, std::nullopt};
  }
  for (const std::string& bundle : locations.bundleFiles) {
    if (isReadableFile(bundle)) return SystemTrustStore{std::nullopt, bundle};
  }
  return SystemTrustStore{};
}
