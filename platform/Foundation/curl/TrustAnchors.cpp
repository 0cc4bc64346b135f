/*
 * Turns PEM text and the system's certificate locations into an OpenSSL trust store. A certificate
 * file goes through readFile, which checks it strictly and appends its certificates, encoded anew,
 * to the caller's text; the TrustAnchors constructor parses text of that form with the same
 * reader. findSystemTrustStore settles on hashed directories or on one bundle file, and
 * makeTrustStore joins that choice with the parsed anchors. OpenSSL's per-thread error queue is
 * emptied once parsing or loading is done, so that leftovers do not mislead a later call.
 */
#include "platform/Foundation/curl/TrustAnchors.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Foundation/OwnedDescriptor.h"

namespace {

struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BIOPointer = std::unique_ptr<BIO, BIODeleter>;

// Blocks with other labels, such as a private key, are passed over by read and are not reported as
// a problem.
bool isCertificateBlock(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
         std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// Separates the directories of one entry, as OpenSSL's directory lookup
// and SSL_CERT_DIR take them.
constexpr char kDirectorySeparator = ':';

// Lower case only, as the hash in a link name is written: "5ED36F99.0" is not taken for a link.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "5ed36f99.0": a subject hash and a sequence number, as c_rehash and
// openssl rehash name the links of a certificate directory ("….r0" names
// a revocation list).
bool isHashLinkName(const char* name) {
  // A name shorter than eight characters fails here at its terminating zero, which is no hex
  // digit, so nothing past its end is read.
  for (int index = 0; index < 8; ++index) {
    if (!isHexDigit(name[index])) return false;
  }
  if (name[8] != '.' || name[9] == '\0') return false;
  // At least one character follows the dot by now; "5ed36f99.r0" fails on its r.
  for (const char* digit = name + 9; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
  }
  return true;
}

// The first hash link settles it. A directory of plain PEM files counts as having none, because
// OpenSSL's directory lookup finds certificates by hashed name; so does a directory that cannot be
// opened.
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

// stat follows symbolic links, so a path that links to a regular file counts.
bool isReadableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), R_OK) == 0;
}

// A variable set to nothing counts as unset, so that it adds no empty path to the candidates.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The whole of `descriptor` into `text`; the reason when it cannot be read
// or holds more than `limit` bytes.
std::optional<std::string> readWhole(int descriptor, std::size_t limit, std::string& text) {
  struct stat status {};
  // A directory can be opened for reading, and only the read would fail; looking first gives a
  // message that says what to do instead.
  if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
    return "is a directory; give a PEM file of the root certificates to trust";
  }
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string("cannot be read (") + std::strerror(errno) + ")";
    if (got == 0) return std::nullopt;
    // Checked before the append, so text never grows past the limit, while a file of exactly that
    // size is accepted. The shift turns bytes into MiB: a limit of 2097152 is reported as 2.
    if (text.size() + static_cast<std::size_t>(got) > limit) {
      return "is larger than " + std::to_string(limit >> 20) +
             " MiB; give a PEM file of only the root certificates to trust";
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

void TrustAnchors::CertificateDeleter::operator()(X509* certificate) const {
  X509_free(certificate);
}

std::optional<std::string> TrustAnchors::read(std::string_view pem,
                                              std::vector<Certificate>& certificates) {
  // The loop's normal end is recognised by the last queued error, so the queue starts empty.
  ERR_clear_error();
  BIOPointer input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!input) return "cannot be read: out of memory";
  std::optional<std::string> problem;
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
      // As PEM_read_bio_X509_AUX reads them: the certificate, then for a
      // TRUSTED CERTIFICATE the trust settings that follow it.
      const unsigned char* cursor = data;
      Certificate certificate(std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0
                                  ? d2i_X509_AUX(nullptr, &cursor, length)
                                  : d2i_X509(nullptr, &cursor, length));
      // Decoding moves cursor past what it consumed, and it must land exactly on the block's end.
      // If a block of 900 bytes holds a certificate of 880, cursor stops 20 bytes short and the
      // block counts as damaged.
      if (!certificate || cursor != data + length) {
        problem = "has a damaged certificate block";
      } else {
        certificates.push_back(std::move(certificate));
      }
    }
    // Freed before the check for a problem, so that a damaged block gives up its buffers too.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (problem) break;
  }
  ERR_clear_error();
  return problem;
}

// Reports nothing: text without certificates gives an empty set, and certificates that precede a
// damaged block are kept.
TrustAnchors::TrustAnchors(std::string_view pem) { read(pem, certificates_); }

// The store takes its own reference to each certificate, so it can outlive this object.
void TrustAnchors::addTo(X509_STORE* store) const {
  for (const auto& certificate : certificates_) X509_STORE_add_cert(store, certificate.get());
  ERR_clear_error();
}

// Returns the reason for a refusal, or nothing on success. The append to certificates is the last
// step, so a refused file leaves the caller's text as it was, and repeated calls gather several
// files into one text.
std::optional<std::string> TrustAnchors::readFile(const std::string& path,
                                                  std::string& certificates) {
  constexpr const char* kWhatToGive = "give a PEM file of the root certificates to trust";
  const OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    // Saved at once, since later library calls may change errno.
    const int error = errno;
    const char* what = error == EACCES                       ? "make it readable for this user"
                       : error == ENOENT || error == ENOTDIR ? "check the path"
                                                             : kWhatToGive;
    return std::string("cannot be opened (") + std::strerror(error) + "); " + what;
  }
  std::string text;
  std::optional<std::string> problem = readWhole(file.get(), kMaximumBytes, text);
  if (problem) return problem;

  std::vector<Certificate> read;
  problem = TrustAnchors::read(text, read);
  if (problem) return *problem + "; export the certificate again as PEM";
  if (read.empty()) {
    // DER has no PEM start line, so read finds no block and reports no problem. The first byte
    // gives it away: a DER certificate opens with 0x30, the tag of an ASN.1 sequence.
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0x30) {
      return "holds DER, not PEM; convert it with openssl x509 -inform DER -outform PEM";
    }
    return std::string("holds no certificate; ") + kWhatToGive;
  }
  // Encoding the parsed certificates, instead of copying the file's text, leaves behind private
  // keys and any notes around the blocks. The AUX form keeps trust settings.
  std::string encoded;
  BIOPointer output(BIO_new(BIO_s_mem()));
  for (const Certificate& certificate : read) {
    // At least one certificate was read, so a failed BIO_new is caught on the first pass, before
    // output is used below.
    if (!output || PEM_write_bio_X509_AUX(output.get(), certificate.get()) != 1) {
      ERR_clear_error();
      return "cannot be read: out of memory";
    }
  }
  char* bytes = nullptr;
  // The bytes still belong to output and are copied out before it is destroyed.
  const long length = BIO_get_mem_data(output.get(), &bytes);
  // The limit on a single file also holds for the gathered text, counted in encoded bytes.
  if (certificates.size() + static_cast<std::size_t>(length) > kMaximumBytes) {
    return "brings the certificates given past " + std::to_string(kMaximumBytes >> 20) +
           " MiB; give only the root certificates to trust";
  }
  certificates.append(bytes, static_cast<std::size_t>(length));
  return std::nullopt;
}

std::optional<std::string> URLSessionConfiguration::readTrustAnchorFile(const std::string& path,
                                                                        std::string& certificates) {
  return TrustAnchors::readFile(path, certificates);
}

// The order is the precedence, because findSystemTrustStore takes the first entry that qualifies:
// the environment's value, then the library's built-in path, then the usual system paths.
SystemTrustLocations SystemTrustLocations::standard() {
  SystemTrustLocations locations;
  // SSL_CERT_DIR may list several directories, as OpenSSL reads it: one
  // entry, whose directories are used together.
  if (std::optional<std::string> directories = environmentValue(X509_get_default_cert_dir_env())) {
    locations.directories.push_back(std::move(*directories));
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

// Directories come before bundles: a bundle file is considered only if no entry has a hash link.
// At most one member of the result is set, and neither when nothing is found.
SystemTrustStore findSystemTrustStore(const SystemTrustLocations& locations) {
  for (const std::string& entry : locations.directories) {
    // The directories of the entry that hold hash links, in its order.
    std::string hashed;
    // For "/a::/b", of length 6, the pieces are "/a", an empty one that is skipped, and "/b". The
    // last search finds no separator, so end becomes 6, start becomes 7 and the loop stops. If
    // both directories have links, hashed is "/a:/b".
    for (std::string::size_type start = 0; start <= entry.size();) {
      const std::string::size_type end =
          std::min(entry.find(kDirectorySeparator, start), entry.size());
      const std::string directory = entry.substr(start, end - start);
      if (!directory.empty() && hasHashLinks(directory)) {
        if (!hashed.empty()) hashed += kDirectorySeparator;
        hashed += directory;
      }
      start = end + 1;
    }
    if (!hashed.empty()) return SystemTrustStore{hashed, std::nullopt};
  }
  for (const std::string& bundle : locations.bundleFiles) {
    if (isReadableFile(bundle)) return SystemTrustStore{std::nullopt, bundle};
  }
  return SystemTrustStore{};
}

void X509StoreDeleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }

// Null only when the store itself cannot be allocated; if the system's certificates fail to load,
// the anchors are still added.
TrustStore makeTrustStore(const TrustAnchors& anchors, const SystemTrustStore& system) {
  TrustStore store(X509_STORE_new());
  if (!store) return store;
  if (system.directory) {
    // The lookup belongs to the store and opens certificate files as verification asks for their
    // hashes, whereas a bundle file is parsed whole here.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (lookup != nullptr) {
      X509_LOOKUP_add_dir(lookup, system.directory->c_str(), X509_FILETYPE_PEM);
    }
  } else if (system.bundleFile) {
    X509_STORE_load_file(store.get(), system.bundleFile->c_str());
  }
  anchors.addTo(store.get());
  // Lets a chain end at any certificate in the store, so that an intermediate given as an anchor
  // is enough without its self-signed root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return store;
}
