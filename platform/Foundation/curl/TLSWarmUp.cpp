#include "platform/Foundation/curl/TLSWarmUp.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Connection = std::unique_ptr<SSL, Deleter<SSL_free>>;

constexpr char kName[] = "localhost";
// The throwaway key's curve, by name for the key's generation and by
// identifier for the certificate that carries its public half.
constexpr char kCurveName[] = "P-256";
constexpr int kCurve = NID_X9_62_prime256v1;

// Puts `key`'s public half into `certificate` as the bare point it is, in
// its encoded form only (see reread). X509_set_pubkey would do the same
// through the library's encoders, which it builds on first use and keeps for
// the life of the process (tens of KiB of heap, copied into every process
// forked after it), although no client handshake ever uses them.
bool setPublicKey(X509* certificate, EVP_PKEY* key) {
  unsigned char* point = nullptr;
  const std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &point);
  if (length == 0) return false;
  if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(certificate),
                             OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                             OBJ_nid2obj(kCurve), point, static_cast<int>(length)) != 1) {
    OPENSSL_free(point);
    return false;
  }
  return true;
}

// `certificate` as a peer's arrives: read back from its encoding, which
// gives it the decoded public key that a context's use of it needs.
Certificate reread(const X509* certificate) {
  unsigned char* encoded = nullptr;
  const int length = i2d_X509(certificate, &encoded);
  if (length <= 0) return nullptr;
  const unsigned char* cursor = encoded;
  Certificate read(d2i_X509(nullptr, &cursor, length));
  OPENSSL_free(encoded);
  return read;
}

// A certificate for kName signed by `key` itself, valid for a day.
Certificate selfSigned(EVP_PKEY* key) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  X509* x509 = certificate.get();
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), -60);
  X509_gmtime_adj(X509_getm_notAfter(x509), 24 * 60 * 60);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kName), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  if (!setPublicKey(x509, key)) return nullptr;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
  X509_EXTENSION* alternative =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost");
  if (alternative == nullptr) return nullptr;
  X509_add_ext(x509, alternative, -1);
  X509_EXTENSION_free(alternative);
  if (X509_sign(x509, key, EVP_sha256()) <= 0) return nullptr;
  return reread(x509);
}

// Drives both ends over `pair` until neither has more to do.
bool handshake(SSL* client, SSL* server) {
  for (int round = 0; round < 16; ++round) {
    const int clientDone = SSL_do_handshake(client);
    const int serverDone = SSL_do_handshake(server);
    if (clientDone == 1 && serverDone == 1) return true;
    const int clientError = SSL_get_error(client, clientDone);
    const int serverError = SSL_get_error(server, serverDone);
    const auto waiting = [](int error) {
      return error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ ||
             error == SSL_ERROR_WANT_WRITE;
    };
    if (!waiting(clientError) || !waiting(serverError)) return false;
  }
  return false;
}

bool warmUp() {
  Key key(EVP_EC_gen(kCurveName));
  if (!key) return false;
  Certificate certificate = selfSigned(key.get());
  if (!certificate) return false;

  Context serverContext(SSL_CTX_new(TLS_server_method()));
  Context clientContext(SSL_CTX_new(TLS_client_method()));
  if (!serverContext || !clientContext ||
      SSL_CTX_use_certificate(serverContext.get(), certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(serverContext.get(), key.get()) != 1) {
    return false;
  }
  // The client trusts the throwaway certificate alone, in a store of its own.
  X509_STORE* trusted = SSL_CTX_get_cert_store(clientContext.get());
  if (X509_STORE_add_cert(trusted, certificate.get()) != 1) return false;
  SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(clientContext.get(), TLS1_2_VERSION);

  Connection client(SSL_new(clientContext.get()));
  Connection server(SSL_new(serverContext.get()));
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (!client || !server || BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) return false;
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  SSL_set_tlsext_host_name(client.get(), kName);
  SSL_set1_host(client.get(), kName);
  if (!handshake(client.get(), server.get())) return false;
  if (SSL_get_verify_result(client.get()) != X509_V_OK) return false;

  // One record each way: the record layer's ciphers at work.
  char record[16] = "warm";
  return SSL_write(client.get(), record, sizeof record) == sizeof record &&
         SSL_read(server.get(), record, sizeof record) == sizeof record &&
         SSL_write(server.get(), record, sizeof record) == sizeof record &&
         SSL_read(client.get(), record, sizeof record) == sizeof record;
}

}  // namespace

bool TLSWarmUp::run() {
  const bool completed = warmUp();
  ERR_clear_error();
  return completed;
}
