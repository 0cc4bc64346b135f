#include "platform/Foundation/curl/TrustAnchors.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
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
// With a purpose, the chain must also be trusted for it.
bool verifies(const TrustAnchors& anchors, const std::string& leafFile, int purpose = 0) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  anchors.addTo(store.get());
  auto leaf = readCertificate(leafFile);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  if (!leaf || !X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr)) {
    return false;
  }
  if (purpose != 0) X509_STORE_CTX_set_purpose(context.get(), purpose);
  return X509_verify_cert(context.get()) == 1;
}

std::string contentsOf(const std::string& file) {
  std::ifstream input(file);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// What readFile hands on for `files`, read one after another.
std::string readAll(const std::vector<std::string>& files) {
  std::string certificates;
  for (const std::string& file : files) {
    if (std::optional<std::string> problem = TrustAnchors::readFile(file, certificates)) {
      ADD_FAILURE() << file << ": " << *problem;
    }
  }
  return certificates;
}

TEST(TrustAnchors, TrustsWhatTheTextHoldsAndSkipsWhatIsNoCertificate) {
  TestCertificates certificates;
  const std::string note = "-----BEGIN PRIVATE NOTE-----\naGVsbG8=\n-----END PRIVATE NOTE-----\n";
  const std::string authority = contentsOf(certificates.authorityFile());

  EXPECT_TRUE(verifies(TrustAnchors(authority), certificates.loopback().certificateFile));
  // Blocks that are not certificates are skipped; the rest still counts.
  EXPECT_TRUE(verifies(TrustAnchors(note + authority), certificates.loopback().certificateFile));
  EXPECT_FALSE(verifies(TrustAnchors(note), certificates.loopback().certificateFile));
  EXPECT_FALSE(verifies(TrustAnchors(""), certificates.loopback().certificateFile));
  // Adding an anchor the store already holds is harmless.
  TrustAnchors twice(authority + authority);
  EXPECT_TRUE(verifies(twice, certificates.loopback().certificateFile));
  // What readFile hands on is trusted the same way.
  EXPECT_TRUE(verifies(TrustAnchors(readAll({certificates.authorityFile()})),
                       certificates.loopback().certificateFile));
}

TEST(TrustAnchors, TrustsEveryCertificateOfEveryFile) {
  TestCertificates first;
  TestCertificates second;
  const std::string both = first.directory() + "/both.pem";
  std::ofstream(both) << contentsOf(first.authorityFile()) << contentsOf(second.authorityFile());

  const TrustAnchors fromOneFile(readAll({both}));
  EXPECT_EQ(fromOneFile.size(), 2u);
  EXPECT_TRUE(verifies(fromOneFile, first.loopback().certificateFile));
  EXPECT_TRUE(verifies(fromOneFile, second.loopback().certificateFile));
  const TrustAnchors fromTwoFiles(readAll({first.authorityFile(), second.authorityFile()}));
  EXPECT_TRUE(verifies(fromTwoFiles, first.loopback().certificateFile));
  EXPECT_TRUE(verifies(fromTwoFiles, second.loopback().certificateFile));
}

// TrustAnchors::readFile as a user who may not read files of others (root
// reads any file): in a child that gives up root first, when the test runs
// as root.
std::optional<std::string> readAsAnotherUser(const std::string& path, std::string& certificates) {
  if (::geteuid() != 0) return TrustAnchors::readFile(path, certificates);
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    constexpr uid_t kNobody = 65534;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(1);
    }
    std::string grown = certificates;
    const std::optional<std::string> problem = TrustAnchors::readFile(path, grown);
    // The reason, or nothing; a NUL; what the certificates became.
    const std::string answer = problem.value_or("") + '\0' + grown;
    ::_exit(::write(ends[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())
                ? 0
                : 1);
  }
  ::close(ends[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::size_t end = answer.find('\0');
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || end == std::string::npos) {
    return "the other user's read failed";
  }
  certificates = answer.substr(end + 1);
  if (end == 0) return std::nullopt;
  return answer.substr(0, end);
}

// The authority of `certificates` as a TRUSTED CERTIFICATE block.
std::string trustedBlock(const TestCertificates& certificates, int purpose, bool trusted) {
  return trustedCertificateBlock(certificates.authorityFile(), purpose, trusted);
}

// The authority of `certificates` as DER.
std::string derOf(const TestCertificates& certificates) {
  auto authority = readCertificate(certificates.authorityFile());
  unsigned char* der = nullptr;
  const int length = authority ? i2d_X509(authority.get(), &der) : 0;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

TEST(TrustAnchors, TrustedCertificateBlocksAreRootsWithTheirTrustSettings) {
  TestCertificates certificates;
  const std::string trusted = certificates.directory() + "/trusted.pem";
  std::ofstream(trusted) << trustedBlock(certificates, NID_server_auth, true);
  const std::string rejected = certificates.directory() + "/rejected.pem";
  std::ofstream(rejected) << trustedBlock(certificates, NID_server_auth, false);

  const TrustAnchors anchors(readAll({trusted}));
  EXPECT_EQ(anchors.size(), 1u);
  // Trusted for servers, as a TLS client checks it.
  EXPECT_TRUE(verifies(anchors, certificates.loopback().certificateFile, X509_PURPOSE_SSL_SERVER));
  // A root its owner marked as not for servers stays so once handed on.
  const TrustAnchors refusing(readAll({rejected}));
  EXPECT_EQ(refusing.size(), 1u);
  EXPECT_FALSE(
      verifies(refusing, certificates.loopback().certificateFile, X509_PURPOSE_SSL_SERVER));
}

TEST(TrustAnchors, ReadFileSaysWhatIsWrongAndWhatToDo) {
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
  const std::string locked = write("locked.pem", authority);
  ::chmod(locked.c_str(), 0);

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> problem;  // What the reason starts with.
  };
  const std::vector<Case> cases = {
      {"one certificate", certificates.authorityFile(), std::nullopt},
      {"certificate and key", write("chain.pem", authority + key), std::nullopt},
      {"two certificates", write("two.pem", authority + authority), std::nullopt},
      {"text around the block", write("noted.pem", "CA of the lab\n" + authority + "end\n"),
       std::nullopt},
      {"trusted certificate",
       write("trusted.pem", trustedBlock(certificates, NID_server_auth, true)), std::nullopt},
      {"missing", directory + "/none.pem",
       "cannot be opened (No such file or directory); check the path"},
      {"under a file", certificates.authorityFile() + "/ca.pem",
       "cannot be opened (Not a directory); check the path"},
      {"not readable", locked,
       "cannot be opened (Permission denied); make it readable for this user"},
      {"a directory", directory, "is a directory; give a PEM file"},
      {"DER", write("ca.der", derOf(certificates)),
       "holds DER, not PEM; convert it with openssl x509 -inform DER -outform PEM"},
      {"empty", write("empty.pem", ""), "holds no certificate; give a PEM file"},
      {"only a key", certificates.loopback().privateKeyFile, "holds no certificate"},
      {"not PEM at all", write("text.pem", "hello\n"), "holds no certificate"},
      {"truncated block", write("truncated.pem", truncated), "has a damaged certificate block"},
      {"bad base64",
       write("base64.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n"),
       "has a damaged certificate block"},
      {"damaged DER", write("flipped.pem", flipped), "has a damaged certificate block"},
      {"good then damaged", write("mixed.pem", authority + truncated),
       "has a damaged certificate block"},
      {"damaged trusted block",
       write("cut-trusted.pem",
             trustedBlock(certificates, NID_server_auth, true).substr(0, authority.size() / 2)),
       "has a damaged certificate block"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::string before = "earlier certificates\n";
    std::string certificates = before;
    const std::optional<std::string> problem =
        testCase.path == locked ? readAsAnotherUser(testCase.path, certificates)
                                : TrustAnchors::readFile(testCase.path, certificates);
    if (!testCase.problem) {
      EXPECT_EQ(problem, std::nullopt);
      EXPECT_GT(certificates.size(), before.size());
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->rfind(*testCase.problem, 0), 0u) << *problem;
    EXPECT_EQ(problem->find('\n'), std::string::npos) << *problem;
    EXPECT_EQ(certificates, before) << "a refused file added certificates";
  }
}

TEST(TrustAnchors, ReadFileTakesPipesAndBoundsWhatItReads) {
  TestCertificates certificates;
  const std::string authority = contentsOf(certificates.authorityFile());
  // A pipe, as a shell's <(cat ca.pem) gives: read once, to its end.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], authority.data(), authority.size()),
            static_cast<ssize_t>(authority.size()));
  ::close(ends[1]);
  std::string fromPipe;
  EXPECT_EQ(TrustAnchors::readFile("/dev/fd/" + std::to_string(ends[0]), fromPipe), std::nullopt);
  ::close(ends[0]);
  EXPECT_TRUE(verifies(TrustAnchors(fromPipe), certificates.loopback().certificateFile));

  // Larger than any file it takes: refused without reading it all.
  const std::string large = certificates.directory() + "/large.pem";
  {
    std::ofstream output(large);
    output << authority;
  }
  std::filesystem::resize_file(large, TrustAnchors::kMaximumBytes + 1);
  std::string none;
  const std::optional<std::string> problem = TrustAnchors::readFile(large, none);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->rfind("is larger than 16 MiB", 0), 0u) << *problem;
  EXPECT_EQ(none, "");

  // Nor do the files together.
  std::string almostFull(TrustAnchors::kMaximumBytes - authority.size() / 2, '#');
  const std::optional<std::string> pastTheBound =
      TrustAnchors::readFile(certificates.authorityFile(), almostFull);
  ASSERT_TRUE(pastTheBound);
  EXPECT_EQ(pastTheBound->rfind("brings the certificates given past 16 MiB", 0), 0u)
      << *pastTheBound;
  EXPECT_EQ(almostFull.size(), TrustAnchors::kMaximumBytes - authority.size() / 2);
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
  const std::string alsoHashed = root.make("also-hashed");
  std::filesystem::create_symlink(unhashed + "/some-root.pem", alsoHashed + "/0a1b2c3d.1");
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
      // Several directories in one entry, as SSL_CERT_DIR lists them: every
      // hashed one counts, whatever comes first.
      {"several directories, all hashed",
       {{hashed + ":" + alsoHashed, missing}, {bundle}},
       hashed + ":" + alsoHashed,
       std::nullopt},
      {"several directories, the first empty",
       {{unhashed + "::" + missing + ":" + alsoHashed + ":" + hashed}, {bundle}},
       alsoHashed + ":" + hashed,
       std::nullopt},
      {"several directories, none hashed",
       {{unhashed + ":" + missing, hashed}, {bundle}},
       hashed,
       std::nullopt},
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
  // SSL_CERT_DIR's directories come first, kept together as one entry.
  const char* variable = X509_get_default_cert_dir_env();
  const char* before = std::getenv(variable);
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv(variable, "/first/empty:/second", 1);
  const SystemTrustLocations fromEnvironment = SystemTrustLocations::standard();
  if (saved) {
    ::setenv(variable, saved->c_str(), 1);
  } else {
    ::unsetenv(variable);
  }
  ASSERT_FALSE(fromEnvironment.directories.empty());
  EXPECT_EQ(fromEnvironment.directories[0], "/first/empty:/second");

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
