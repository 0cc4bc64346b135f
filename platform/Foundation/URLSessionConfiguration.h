// How a session of the platform's HTTP client is set up: which roots it
// trusts. Plain values, fixed before the session starts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The places a system's trust store may be, each list in order of preference.
struct SystemTrustLocations {
  // Hashed certificate directories: OpenSSL looks up only the issuers a chain
  // needs, much cheaper at start-up than parsing a whole bundle. An entry may
  // list several directories joined by ':', as SSL_CERT_DIR does; they are
  // used together.
  std::vector<std::string> directories;
  // PEM bundles holding every root, for layouts without a hashed directory.
  std::vector<std::string> bundleFiles;

  // OpenSSL's default directory and file (or SSL_CERT_DIR and SSL_CERT_FILE
  // when set), /etc/ssl/certs, and the bundles of the common distributions.
  static SystemTrustLocations standard();
};

struct URLSessionConfiguration {
  // A session runs at most this many tasks to one origin (scheme, host and
  // port) at once; later ones wait in the session, in order, for room.
  static constexpr std::size_t kMaximumTasksPerOrigin = 32;
  // No file, and no set of files together, brings more certificate text
  // than this: a whole distribution bundle is a small part of it.
  static constexpr std::size_t kMaximumTrustAnchorBytes = std::size_t{16} << 20;

  // Reads `path` once, from start to end (a pipe or FIFO works as well as a
  // file), and appends the PEM text of each certificate it holds, with its
  // trust settings, to `certificates` (text for additionalTrustAnchors).
  // Nothing when the file holds at least one certificate and no damaged
  // certificate block; otherwise a one-line reason without the path, saying
  // what is wrong and what to do, and `certificates` is left as it was.
  static std::optional<std::string> readTrustAnchorFile(const std::string& path,
                                                        std::string& certificates);
  // Where the system's trust store is looked for when the session starts;
  // SystemTrustLocations::standard() when absent. libcurl's own compiled-in
  // locations are never used.
  std::optional<SystemTrustLocations> systemTrustLocations = std::nullopt;
  // PEM text of certificates trusted beside the system's trust store, as if
  // installed as root certificates: every CERTIFICATE and TRUSTED
  // CERTIFICATE block (the latter with its trust settings). They are
  // trusted whether or not the system has a trust store at all. Peer and
  // host name are always verified.
  std::string additionalTrustAnchors = std::string();
};
