// Trust for TLS: the extra anchors a program gives (certificates read once
// from PEM files and added to the certificate store of every TLS context that
// asks), and where the system keeps its own trust store. Everything here is
// immutable after construction or a pure function of the file system, safe
// to use from any thread. The constructor skips unreadable files and PEM
// blocks that are not certificates; checkFile reports them, for callers that
// must refuse them up front.
#pragma once

#include "platform/Foundation/URLSessionConfiguration.h"

#include <openssl/types.h>

#include <cstddef>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class TrustAnchors {
 public:
  // Reads the certificates of every file in `files`.
  explicit TrustAnchors(const std::vector<std::string>& files);

  // Adds every anchor to `store`, which takes its own reference to each; an
  // anchor already present is ignored.
  void addTo(X509_STORE* store) const;

  std::size_t size() const { return certificates_.size(); }

  // Nothing when `path` is a readable PEM file holding at least one
  // certificate and no damaged certificate block; otherwise a short reason
  // in lower case, without the path ("is a directory", "cannot be read",
  // "holds no certificate", "has a damaged certificate block").
  static std::optional<std::string> checkFile(const std::string& path);

 private:
  struct CertificateDeleter {
    void operator()(X509* certificate) const;
  };
  std::vector<std::unique_ptr<X509, CertificateDeleter>> certificates_;
};

// What the TLS contexts of a session load as the system's roots: a hashed
// directory, else a bundle, else neither (then only the anchors count).
struct SystemTrustStore {
  std::optional<std::string> directory;
  std::optional<std::string> bundleFile;
};

// The first directory of `locations` that holds at least one hash link
// ("5ed36f99.0"); failing that, the first bundle that is a readable regular
// file. Reads one directory listing in the common case, never a bundle.
SystemTrustStore findSystemTrustStore(const SystemTrustLocations& locations);
