#include "tests/support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertificatePointer = std::unique_ptr<X509, CertificateDeleter>;

constexpr char kLoopbackNames[] = "IP:127.0.0.1,IP:::1,DNS:localhost";
constexpr long kDay = 24 * 60 * 60;

void check(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPointer generateKey() {
  KeyPointer key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

struct Validity {
  long notBeforeOffset;  // seconds from now
  long notAfterOffset;
};

// A certificate for `subjectKey`, signed with `issuerKey` under `issuer`
// (nullptr: self-signed). `names` is a subjectAltName value; empty for a CA.
CertificatePointer makeCertificate(const char* commonName, EVP_PKEY* subjectKey, X509* issuer,
                                   EVP_PKEY* issuerKey, const std::string& names, bool isAuthority,
                                   Validity validity) {
  CertificatePointer certificate(X509_new());
  check(certificate != nullptr, "allocation");
  X509* raw = certificate.get();
  X509_set_version(raw, 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(raw));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(raw), validity.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(raw), validity.notAfterOffset);
  X509_set_pubkey(raw, subjectKey);
  X509_NAME* name = X509_get_subject_name(raw);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : raw;
  X509_set_issuer_name(raw, X509_get_subject_name(signer));

  addExtension(raw, signer, NID_subject_key_identifier, "hash");
  addExtension(raw, signer, NID_authority_key_identifier, "keyid:always");
  if (isAuthority) {
    addExtension(raw, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(raw, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (!issuer) {
    // A self-signed server certificate is its own issuer, and OpenSSL only
    // accepts it as a trust anchor when it may sign certificates.
    addExtension(raw, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(raw, signer, NID_key_usage, "critical,digitalSignature,keyCertSign");
  } else {
    addExtension(raw, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(raw, signer, NID_key_usage, "critical,digitalSignature");
  }
  if (!isAuthority) {
    addExtension(raw, signer, NID_ext_key_usage, "serverAuth");
    addExtension(raw, signer, NID_subject_alt_name, names.c_str());
  }
  check(X509_sign(raw, issuerKey, EVP_sha256()) > 0, "signing");
  return certificate;
}

void writeCertificate(const std::string& path, X509* certificate) {
  BIO* output = BIO_new_file(path.c_str(), "w");
  check(output != nullptr, "open certificate file");
  const bool written = PEM_write_bio_X509(output, certificate) == 1;
  BIO_free(output);
  check(written, "write certificate");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  BIO* output = BIO_new_file(path.c_str(), "w");
  check(output != nullptr, "open key file");
  const bool written =
      PEM_write_bio_PrivateKey(output, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(output);
  check(written, "write key");
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ravelwick-certificates-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  check(mkdtemp(buffer.data()) != nullptr, "temporary directory");
  directory_ = buffer.data();

  const Validity current{-kDay, 30 * kDay};
  KeyPointer authorityKey = generateKey();
  CertificatePointer authority = makeCertificate("Ravelwick Test Authority", authorityKey.get(),
                                                 nullptr, authorityKey.get(), "", true, current);
  authorityFile_ = directory_ + "/authority.pem";
  writeCertificate(authorityFile_, authority.get());

  KeyPointer otherKey = generateKey();
  CertificatePointer other = makeCertificate("Ravelwick Other Authority", otherKey.get(), nullptr,
                                             otherKey.get(), "", true, current);
  auto issueBy = [&](X509* signer, EVP_PKEY* signerKey, const std::string& stem, const char* names,
                     bool selfSigned, Validity validity) {
    KeyPointer key = generateKey();
    CertificatePointer certificate =
        selfSigned
            ? makeCertificate(stem.c_str(), key.get(), nullptr, key.get(), names, false, validity)
            : makeCertificate(stem.c_str(), key.get(), signer, signerKey, names, false, validity);
    TestIdentity identity{directory_ + "/" + stem + ".pem", directory_ + "/" + stem + "-key.pem"};
    writeCertificate(identity.certificateFile, certificate.get());
    writeKey(identity.privateKeyFile, key.get());
    return identity;
  };
  auto issue = [&](const std::string& stem, const char* names, bool selfSigned, Validity validity) {
    return issueBy(authority.get(), authorityKey.get(), stem, names, selfSigned, validity);
  };
  loopback_ = issue("loopback", kLoopbackNames, false, current);
  selfSigned_ = issue("self-signed", kLoopbackNames, true, current);
  expired_ = issue("expired", kLoopbackNames, false, Validity{-30 * kDay, -kDay});
  wrongHost_ = issue("wrong-host", "DNS:wrong-host.invalid", false, current);
  untrusted_ = issueBy(other.get(), otherKey.get(), "untrusted", kLoopbackNames, false, current);
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string trustedCertificateBlock(const std::string& certificateFile, int purposeNid,
                                    bool trusted) {
  BIO* input = BIO_new_file(certificateFile.c_str(), "r");
  CertificatePointer certificate(input ? PEM_read_bio_X509(input, nullptr, nullptr, nullptr)
                                       : nullptr);
  BIO_free(input);
  check(certificate != nullptr, "reading the certificate");
  X509_alias_set1(certificate.get(), reinterpret_cast<const unsigned char*>("lab root"), -1);
  ASN1_OBJECT* purpose = OBJ_nid2obj(purposeNid);
  check((trusted ? X509_add1_trust_object(certificate.get(), purpose)
                 : X509_add1_reject_object(certificate.get(), purpose)) == 1,
        "trust settings");
  BIO* output = BIO_new(BIO_s_mem());
  check(output != nullptr && PEM_write_bio_X509_AUX(output, certificate.get()) == 1,
        "writing the trusted certificate");
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(output, &bytes);
  std::string text(bytes, static_cast<std::size_t>(length));
  BIO_free(output);
  return text;
}
