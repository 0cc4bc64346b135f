#include "platform/Foundation/curl/TrustAnchors.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestCertificates.h"

namespace {

std::unique_ptr<X509, decltype(&X509_free)> readCertificate(const std::string& file) {
  BIO* input = BIO_new_file(file.c_str(), "r");
  X509* certificate = input ? PEM_read_bio_X509(input, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(input);
  return {certificate, &X509_free};
}

// True when `leafFile`'s certificate verifies against a store holding only
// what `anchors` added.
bool verifies(const TrustAnchors& anchors, const std::string& leafFile) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  anchors.addTo(store.get());
  auto leaf = readCertificate(leafFile);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  if (!leaf || !X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr)) {
    return false;
  }
  return X509_verify_cert(context.get()) == 1;
}

TEST(TrustAnchors, TrustsWhatTheFilesHoldAndSkipsWhatTheyCannotGive) {
  TestCertificates certificates;
  const std::string notPEM = certificates.directory() + "/not-a-certificate.pem";
  std::ofstream(notPEM) << "-----BEGIN PRIVATE NOTE-----\naGVsbG8=\n-----END PRIVATE NOTE-----\n";

  EXPECT_TRUE(verifies(TrustAnchors({certificates.authorityFile()}),
                       certificates.loopback().certificateFile));
  // Unreadable and non-certificate files are skipped; the rest still counts.
  EXPECT_TRUE(verifies(TrustAnchors({"/nonexistent.pem", notPEM, certificates.authorityFile()}),
                       certificates.loopback().certificateFile));
  EXPECT_FALSE(verifies(TrustAnchors({"/nonexistent.pem", notPEM}),
                        certificates.loopback().certificateFile));
  // Adding an anchor the store already holds is harmless.
  TrustAnchors twice({certificates.authorityFile(), certificates.authorityFile()});
  EXPECT_TRUE(verifies(twice, certificates.loopback().certificateFile));
}

std::string contentsOf(const std::string& file) {
  std::ifstream input(file);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

TEST(TrustAnchors, TrustsEveryCertificateOfEveryFile) {
  TestCertificates first;
  TestCertificates second;
  const std::string both = first.directory() + "/both.pem";
  std::ofstream(both) << contentsOf(first.authorityFile()) << contentsOf(second.authorityFile());

  const TrustAnchors fromOneFile({both});
  EXPECT_EQ(fromOneFile.size(), 2u);
  EXPECT_TRUE(verifies(fromOneFile, first.loopback().certificateFile));
  EXPECT_TRUE(verifies(fromOneFile, second.loopback().certificateFile));
  const TrustAnchors fromTwoFiles({first.authorityFile(), second.authorityFile()});
  EXPECT_TRUE(verifies(fromTwoFiles, first.loopback().certificateFile));
  EXPECT_TRUE(verifies(fromTwoFiles, second.loopback().certificateFile));
}

TEST(TrustAnchors, CheckFileNamesWhatIsWrong) {
  TestCertificates certificates;
  const std::string directory = certificates.directory();
  auto write = [&directory](const std::string& name, const std::string& text) {
    const std::string path = directory + "/" + name;
    std::ofstream(path) << text;
    return path;
  };
  const std::string authority = contentsOf(certificates.authorityFile());
  // The authority's PEM whose DER no longer starts with a SEQUENCE.
  std::string flipped = authority;
  flipped[flipped.find('\n') + 2] = 'A';
  // Cut in the middle: no END line.
  const std::string truncated = authority.substr(0, authority.size() / 2);
  const std::string key = contentsOf(certificates.loopback().privateKeyFile);

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"one certificate", certificates.authorityFile(), std::nullopt},
      {"certificate and key", write("chain.pem", authority + key), std::nullopt},
      {"two certificates", write("two.pem", authority + authority), std::nullopt},
      {"text around the block", write("noted.pem", "CA of the lab\n" + authority + "end\n"),
       std::nullopt},
      {"missing", directory + "/none.pem", "cannot be read"},
      {"a directory", directory, "is a directory"},
      {"empty", write("empty.pem", ""), "holds no certificate"},
      {"only a key", certificates.loopback().privateKeyFile, "holds no certificate"},
      {"not PEM at all", write("text.pem", "hello\n"), "holds no certificate"},
      {"truncated block", write("truncated.pem", truncated), "has a damaged certificate block"},
      {"bad base64",
       write("base64.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n"),
       "has a damaged certificate block"},
      {"damaged DER", write("flipped.pem", flipped), "has a damaged certificate block"},
      {"good then damaged", write("mixed.pem", authority + truncated),
       "has a damaged certificate block"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(TrustAnchors::checkFile(testCase.path), testCase.problem);
  }
}

// A temporary directory, removed with everything in it when destroyed.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trust-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string make(const std::string& name) const {
    std::filesystem::create_directories(path_ + "/" + name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

TEST(SystemTrustStore, PrefersAHashedDirectoryThenABundle) {
  TemporaryDirectory root;
  const std::string hashed = root.make("hashed");
  const std::string unhashed = root.make("unhashed");
  std::ofstream(unhashed + "/some-root.pem") << "x";
  std::ofstream(unhashed + "/README.0") << "x";
  std::ofstream(unhashed + "/5ed36f99.r0") << "x";  // a revocation list, not a certificate
  std::filesystem::create_symlink(unhashed + "/some-root.pem", hashed + "/5ed36f99.0");
  const std::string bundle = root.path() + "/bundle.pem";
  std::ofstream(bundle) << "x";
  const std::string missing = root.path() + "/missing";

  struct Case {
    const char* name;
    SystemTrustLocations locations;
    std::optional<std::string> directory;
    std::optional<std::string> bundleFile;
  };
  const std::vector<Case> cases = {
      {"hashed directory", {{missing, hashed}, {bundle}}, hashed, std::nullopt},
      {"directory without hash links", {{unhashed}, {missing, bundle}}, std::nullopt, bundle},
      {"bundle that is a directory", {{}, {unhashed, bundle}}, std::nullopt, bundle},
      {"nothing there", {{missing, unhashed}, {missing}}, std::nullopt, std::nullopt},
      {"nothing to look at", {}, std::nullopt, std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const SystemTrustStore store = findSystemTrustStore(testCase.locations);
    EXPECT_EQ(store.directory, testCase.directory);
    EXPECT_EQ(store.bundleFile, testCase.bundleFile);
  }
}

TEST(SystemTrustStore, StandardLocationsCoverTheCommonLayouts) {
  const SystemTrustLocations standard = SystemTrustLocations::standard();
  auto lists = [](const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
  };
  EXPECT_TRUE(lists(standard.directories, "/etc/ssl/certs"));
  EXPECT_TRUE(lists(standard.directories, X509_get_default_cert_dir()));
  EXPECT_TRUE(lists(standard.bundleFiles, X509_get_default_cert_file()));
  for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt",
                             "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"}) {
    EXPECT_TRUE(lists(standard.bundleFiles, bundle)) << bundle;
  }
}

}  // namespace
