// The roots a session trusts: the system's store wherever it is kept, and
// every anchor given.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include "platform/Foundation/URLSession.h"

#include <cstdio>
#include <filesystem>

#include "tests/support/SessionTestServers.h"
#include "tests/support/URLSessionTestFixture.h"

namespace {

using namespace std::chrono_literals;

// The subject-hash name under which OpenSSL looks `certificateFile` up in a
// hashed directory ("5ed36f99.0").
std::string hashLinkName(const std::string& certificateFile) {
  BIO* input = BIO_new_file(certificateFile.c_str(), "r");
  // A file that cannot be opened or parsed leaves the certificate null. Both free functions accept
  // null, so the one path serves success and failure, and a failure returns the empty name set up
  // below.
  X509* certificate = input ? PEM_read_bio_X509(input, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(input);
  char name[32] = {};
  // Eight hex digits padded with zeros, then ".0", the index that tells apart certificates with
  // equal hashes. Zero is right here because the directory holds a single certificate.
  if (certificate) std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
  X509_free(certificate);
  return name;
}

TEST_F(URLSessionTest, FindsTheSystemTrustStoreWhereverTheSystemKeepsIt) {
  const std::string authority = certificates().authorityFile();
  const std::string root = certificates().directory() + "/system";
  const std::string hashed = root + "/hashed";
  const std::string bundleOnly = root + "/bundle-only";
  std::filesystem::create_directories(hashed);
  std::filesystem::create_directories(bundleOnly);
  std::filesystem::copy_file(authority, hashed + "/" + hashLinkName(authority));
  const std::string bundle = bundleOnly + "/ca-bundle.crt";
  std::filesystem::copy_file(authority, bundle);
  // A directory is searched by hash name only, so this copy under an ordinary name must not be
  // found. That makes the directory usable below as one without the root.
  std::filesystem::copy_file(authority, bundleOnly + "/authority.pem");
  const std::string missing = root + "/missing";
  // Hashed, but for another issuer only.
  const std::string otherHashed = root + "/other-hashed";
  std::filesystem::create_directories(otherHashed);
  // The content is the right authority, but the lookup goes by the subject's hash and asks for
  // another name, so the file is not reached.
  std::filesystem::copy_file(authority, otherHashed + "/00000000.0");

  struct Case {
    const char* name;
    SystemTrustLocations locations;
    std::vector<std::string> anchors;
    bool succeeds;
  };
  // In each pair of locations the first list names directories and the second names bundle files.
  // A missing entry placed ahead of a good one checks that the search goes on past it.
  const std::vector<Case> cases = {
      {"hashed directory", {{missing, hashed}, {}}, {}, true},
      // As SSL_CERT_DIR lists several: every one of them is looked in.
      {"several directories, the root in the last",
       {{bundleOnly + ":" + otherHashed + ":" + hashed}, {}},
       {},
       true},
      {"several directories, the root in none", {{otherHashed + ":" + bundleOnly}, {}}, {}, false},
      {"bundle only", {{bundleOnly}, {missing, bundle}}, {}, true},
      {"no system store, root given", {{missing}, {missing}}, {authority}, true},
      {"no system store, no root given", {{missing}, {missing}}, {}, false},
      {"system store without the root", {{bundleOnly}, {missing}}, {}, false},
  };
  // One server answers every case and each case makes a new session, so the trust settings alone
  // decide the outcome and no earlier connection can be reused.
  RecordingServer server(certificates().loopback());
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    URLSessionConfiguration configuration =
        trustingAnchorFiles(testCase.anchors, testCase.locations);
    std::unique_ptr<URLSession> session = URLSession::make(std::move(configuration));
    const Reply reply = perform(*session, requestFor(server.url("/")));
    if (testCase.succeeds) {
      EXPECT_FALSE(reply.error);
      EXPECT_EQ(reply.statusCode(), 200);
    } else {
      // The error has to be the one for a failed secure connection; a server that could not be
      // reached would not pass for a missing root.
      EXPECT_EQ(reply.error, URLError::secureConnectionFailed);
    }
  }
}

TEST_F(URLSessionTest, TrustsEveryAnchorFileGiven) {
  TestCertificates other;
  RecordingServer first(certificates().loopback());
  RecordingServer second(other.loopback());
  std::unique_ptr<URLSession> session = URLSession::make(
      trustingAnchorFiles({certificates().authorityFile(), other.authorityFile()}));
  // The two servers' certificates come from separate sets, each with its own authority file. A
  // session that loaded only the first or only the last anchor would fail one of the two requests.
  for (RecordingServer* server : {&first, &second}) {
    const Reply reply = perform(*session, requestFor(server->url("/")));
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.statusCode(), 200);
  }
}

}  // namespace
