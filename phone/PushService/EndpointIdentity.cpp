#include "phone/PushService/EndpointIdentity.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <ctime>
#include <memory>

namespace {

// What is wrong with a file OpenSSL just failed to load, after its name:
// the usual causes in words with what to do (`block` is the PEM block it
// must hold, `conversion` the command that turns DER into it), else
// OpenSSL's reason in words or the system's. Empties the error queue.
std::string loadFailure(std::string_view block, std::string_view conversion) {
  unsigned long first = 0;
  bool noPEM = false;
  bool encrypted = false;
  while (const unsigned long code = ERR_get_error()) {
    if (first == 0) first = code;
    const int library = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    noPEM |= (library == ERR_LIB_PEM && reason == PEM_R_NO_START_LINE) ||
             (library == ERR_LIB_OSSL_DECODER && reason == ERR_R_UNSUPPORTED);
    encrypted |= library == ERR_LIB_PEM && reason == PEM_R_BAD_PASSWORD_READ;
  }
  if (encrypted) {
    return "is encrypted: give it decrypted (openssl pkey -in FILE -out PLAIN)";
  }
  if (noPEM) {
    return "holds no " + std::string(block) + " in PEM (a -----BEGIN " + std::string(block) +
           "----- block; DER converts with '" + std::string(conversion) + "')";
  }
  if (first == 0) return "cannot be used";
  if (ERR_SYSTEM_ERROR(first)) {
    return std::string("cannot be read: ") + std::strerror(static_cast<int>(ERR_GET_REASON(first)));
  }
  const char* words = ERR_reason_error_string(first);
  return std::string("cannot be used: ") +
         (words != nullptr ? words : "error " + std::to_string(ERR_GET_REASON(first)));
}

// `time` as "2026-01-31 12:00:00 UTC".
std::string utcText(const ASN1_TIME* time) {
  std::tm parts{};
  char text[32] = "an unreadable date";
  if (ASN1_TIME_to_tm(time, &parts) == 1) std::strftime(text, sizeof text, "%F %T UTC", &parts);
  return text;
}

// Never asks for a pass phrase: an encrypted key is refused, not prompted for.
int noPassphrase(char*, int, int, void*) { return -1; }

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// `what`, then OpenSSL's first queued reason in words. Empties the error queue.
std::string openSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* words = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return std::string(what) + ": " + (words != nullptr ? words : "no reason given");
}

// Puts the certificate chain and its private key into `context`: a
// certificate valid now, and the key that belongs to it. False, with `error`
// saying which file is wrong, how, and what to give instead.
bool useIdentity(SSL_CTX* context, const std::string& certificateFile, const std::string& keyFile,
                 std::string& error) {
  const std::string certificate = "the certificate '" + certificateFile + "'";
  const std::string key = "the key '" + keyFile + "'";
  if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
    error = certificate + " " + loadFailure("CERTIFICATE", "openssl x509 -inform DER");
    return false;
  }
  X509* leaf = SSL_CTX_get0_certificate(context);
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
    error = certificate + " is not valid until " + utcText(X509_get0_notBefore(leaf)) +
            ": give one valid now";
    return false;
  }
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    error =
        certificate + " expired on " + utcText(X509_get0_notAfter(leaf)) + ": give one valid now";
    return false;
  }
  std::unique_ptr<BIO, BIODeleter> file(BIO_new_file(keyFile.c_str(), "r"));
  std::unique_ptr<EVP_PKEY, PKeyDeleter> privateKey(
      file ? PEM_read_bio_PrivateKey(file.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!privateKey) {
    error = key + " " + loadFailure("PRIVATE KEY", "openssl pkey -inform DER");
    return false;
  }
  if (X509_check_private_key(leaf, privateKey.get()) != 1) {
    ERR_clear_error();
    const EVP_PKEY* publicKey = X509_get0_pubkey(leaf);
    error = key + " (" + EVP_PKEY_get0_type_name(privateKey.get()) + ") does not match " +
            certificate + " (" +
            (publicKey != nullptr ? EVP_PKEY_get0_type_name(publicKey) : "no key") +
            "): give the key the certificate was made for";
    return false;
  }
  if (SSL_CTX_use_PrivateKey(context, privateKey.get()) != 1) {
    error = key + " " + loadFailure("PRIVATE KEY", "openssl pkey -inform DER");
    return false;
  }
  return true;
}

// Selects "h2" and nothing else: a client that cannot speak HTTP/2 fails the
// handshake with no_application_protocol. `in` is the client's list, each
// name after its length byte.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  for (unsigned int i = 0; i < inLength;) {
    const unsigned int length = in[i];
    if (i + 1 + length > inLength) break;
    if (length == kHTTP2Protocol.size() &&
        std::memcmp(in + i + 1, kHTTP2Protocol.data(), length) == 0) {
      *out = in + i + 1;
      *outLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

std::unique_ptr<SSL_CTX, SSLContextDeleter> makeServerContext(const std::string& certificateFile,
                                                              const std::string& keyFile,
                                                              std::string& error) {
  std::unique_ptr<SSL_CTX, SSLContextDeleter> context(SSL_CTX_new(TLS_server_method()));
  if (!context) {
    error = openSSLError("cannot make a TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                         SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(context.get(), selectALPN, nullptr);
  if (!useIdentity(context.get(), certificateFile, keyFile, error)) return nullptr;
  return context;
}
