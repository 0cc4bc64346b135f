// Trust for TLS: the extra anchors a program gives, and where the system
// keeps its own trust store. One PEM reader serves both ends of --ca-file:
// readFile, which the phone calls once per file at start and which refuses a
// file with one line saying what is wrong and what to do, and the
// constructor, which the extension's session uses on the certificates the
// phone handed over. Every CERTIFICATE, X509 CERTIFICATE and TRUSTED
// CERTIFICATE block is an anchor; other blocks (keys) are ignored. Everything
// here is immutable after construction or a pure function of its input,
// safe to use from any thread.
#pragma once

#include "platform/Foundation/URLSessionConfiguration.h"

#include <openssl/types.h>

#include <cstddef>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TrustAnchors {
 public:
  // No file, and no set of files together, brings more certificate text
  // than this: a whole distribution bundle is a small part of it.
  static constexpr std::size_t kMaximumBytes = URLSessionConfiguration::kMaximumTrustAnchorBytes;

  // The certificates of `pem`, up to its first damaged certificate block.
  explicit TrustAnchors(std::string_view pem);

  // Adds every anchor to `store`, which takes its own reference to each; an
  // anchor already present is ignored.
  void addTo(X509_STORE* store) const;

  std::size_t size() const { return certificates_.size(); }

  // Reads `path` once, from start to end (a pipe or FIFO works as well as a
  // file), and appends the PEM text of each certificate it holds, with its
  // trust settings, to `certificates`. Nothing when the file holds at least
  // one certificate and no damaged certificate block; otherwise a one-line
  // reason without the path, saying what is wrong (with the system's reason
  // when the file cannot be opened or read) and what to do, and
  // `certificates` is left as it was.
  static std::optional<std::string> readFile(const std::string& path, std::string& certificates);

 private:
  struct CertificateDeleter {
    void operator()(X509* certificate) const;
  };
  using Certificate = std::unique_ptr<X509, CertificateDeleter>;
  // The certificates of `pem` into `certificates`; the reason reading
  // stopped early, or nothing at the end of the text.
  static std::optional<std::string> read(std::string_view pem,
                                         std::vector<Certificate>& certificates);

  std::vector<Certificate> certificates_;
};

// What the TLS contexts of a session load as the system's roots: hashed
// directories, else a bundle, else neither (then only the anchors count).
struct SystemTrustStore {
  // One or more directories, joined by ':' as OpenSSL's lookup takes them;
  // an issuer is looked for in each, in order.
  std::optional<std::string> directory;
  std::optional<std::string> bundleFile;
};

// One store of every root a session's TLS contexts trust: `system`'s
// directory (looked up, and cached, issuer by issuer as chains need them) or
// its bundle (read whole), and every one of `anchors`; partial chains are
// accepted, so an anchor may be an intermediate. Built once and shared by
// every TLS context of the process that asks for the same trust: building
// it in a process that then forks hands it, read, to every child.
struct X509StoreDeleter {
  void operator()(X509_STORE* store) const;
};
using TrustStore = std::unique_ptr<X509_STORE, X509StoreDeleter>;
TrustStore makeTrustStore(const TrustAnchors& anchors, const SystemTrustStore& system);

// The first entry of `locations`' directories of which a directory holds
// at least one hash link ("5ed36f99.0"), as every such directory of the
// entry (an entry may list several, joined by ':'); failing that, the first
// bundle that is a readable regular file. Reads one directory listing in
// the common case, never a bundle.
SystemTrustStore findSystemTrustStore(const SystemTrustLocations& locations);
