/*
 * Keeps the certificate a peer presents while OpenSSL verifies it, and renders a certificate as
 * one bounded line of text. watch stores a shared reference to the witness and the context's
 * earlier verify callback in two context slots, then installs verify. An SSL copies its context's
 * callback when it is created, so watch has to come before that. During the handshake verify goes
 * from the store context to the SSL to its context, reads both slots, and keeps a counted
 * reference that describe later formats.
 */
#include "platform/Foundation/curl/CurlPeerCertificate.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <string_view>

namespace {

// Names listed before "and N more": a certificate may carry thousands.
constexpr int kListedNames = 8;
// Each subject, issuer or name is cut here.
constexpr std::size_t kMaximumNameBytes = 128;

// The slot of a TLS context that holds its witness, made once; -1 when
// OpenSSL has none to give.
int witnessSlot() {
  // OpenSSL runs this callback when a context is freed, which drops that context's share of the
  // witness. A context that was given no witness passes null, and deleting null does nothing.
  static const int slot = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<CurlPeerCertificate>*>(held);
      });
  return slot;
}

// The verify callback the context had before the witness, per context.
int previousSlot() {
  // Needs no free callback: the slot holds a function pointer, which nobody owns.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// Keeps printable ASCII, writes other bytes as \xNN, and cuts at the cap.
std::string printable(const unsigned char* bytes, std::size_t length) {
  std::string text;
  std::size_t at = 0;
  // The cap is tested before each byte and an escape adds four characters, so text can reach 131:
  // 127 plus one escape. Byte 0x0A becomes \x0A.
  for (; at < length && text.size() < kMaximumNameBytes; ++at) {
    const unsigned char c = bytes[at];
    if (c >= 0x20 && c < 0x7f) {
      text.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      text += "\\x";
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
  }
  // The second test catches an escape of the last byte that crossed the cap with no input left
  // over.
  if (at < length || text.size() > kMaximumNameBytes) {
    text.resize(std::min(text.size(), kMaximumNameBytes));
    text += "…";
  }
  return text;
}

// "CN=a,O=b", as RFC 2253 writes a distinguished name (ASCII only).
std::string distinguishedName(const X509_NAME* name) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (!memory) return "?";
  X509_NAME_print_ex(memory, name, 0, XN_FLAG_RFC2253);
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(memory, &bytes);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string text = printable(reinterpret_cast<const unsigned char*>(bytes),
                               length > 0 ? std::size_t(length) : 0);
  BIO_free(memory);
  return text;
}

// Strings are read by their stored length, so a zero byte inside a DNS name shows as \x00 instead
// of ending the name early.
std::string generalName(const GENERAL_NAME* name) {
  const auto string = [](const ASN1_STRING* value) {
    return printable(ASN1_STRING_get0_data(value), std::size_t(ASN1_STRING_length(value)));
  };
  switch (name->type) {
    case GEN_DNS:
      return "DNS:" + string(name->d.dNSName);
    case GEN_EMAIL:
      return "email:" + string(name->d.rfc822Name);
    case GEN_URI:
      return "URI:" + string(name->d.uniformResourceIdentifier);
    case GEN_IPADD: {
      const int length = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = "?";
      // An address is raw bytes in network order: 4 are IPv4, 16 are IPv6, and another length
      // gives "IP:?".
      const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
      if (family == AF_UNSPEC ||
          !inet_ntop(family, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text)) {
        return "IP:?";
      }
      return std::string("IP:") + text;
    }
    case GEN_DIRNAME:
      return "DirName:" + distinguishedName(name->d.directoryName);
    default:
      return "othername";
  }
}

std::string names(X509* certificate) {
  // The decoded list is a new object, freed below. Null means the extension is absent, repeated or
  // unreadable.
  auto* list = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (!list) return "no subject alternative names";
  const int count = sk_GENERAL_NAME_num(list);
  std::string text = count == 0 ? "no subject alternative names" : "names ";
  for (int index = 0; index < count && index < kListedNames; ++index) {
    if (index > 0) text += ", ";
    text += generalName(sk_GENERAL_NAME_value(list, index));
  }
  // With 10 names, 8 are listed and " and 2 more" follows.
  if (count > kListedNames) text += " and " + std::to_string(count - kListedNames) + " more";
  GENERAL_NAMES_free(list);
  return text;
}

// "2026-01-01 00:00:00 UTC".
std::string moment(const ASN1_TIME* time) {
  std::tm parts{};
  // The null test comes first because ASN1_TIME_to_tm fills in the current time for a null
  // argument.
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

CurlPeerCertificate::~CurlPeerCertificate() { X509_free(presented_); }

void CurlPeerCertificate::watch(SSL_CTX* context, std::shared_ptr<CurlPeerCertificate> witness) {
  const int slot = witnessSlot();
  const int previous = previousSlot();
  if (slot < 0 || previous < 0 || !witness) return;
  auto* held = new (std::nothrow) std::shared_ptr<CurlPeerCertificate>(std::move(witness));
  if (!held) return;
  // Once stored, the holder belongs to the context and is deleted through witnessSlot; if storing
  // fails it is still owned here.
  if (SSL_CTX_set_ex_data(context, slot, held) != 1) {
    delete held;
    return;
  }
  using Callback = int (*)(int, X509_STORE_CTX*);
  Callback before = SSL_CTX_get_verify_callback(context);
  SSL_CTX_set_ex_data(context, previous, reinterpret_cast<void*>(before));
  // Passing the current mode back changes the callback alone, not whether the peer is verified.
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &CurlPeerCertificate::verify);
}

int CurlPeerCertificate::verify(int preverified, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX* context = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  if (!context) return preverified;
  using Callback = int (*)(int, X509_STORE_CTX*);
  auto before = reinterpret_cast<Callback>(SSL_CTX_get_ex_data(context, previousSlot()));
  // An earlier callback may overrule OpenSSL's result, so its answer is the one returned.
  const int verdict = before ? before(preverified, store) : preverified;
  auto* held = static_cast<std::shared_ptr<CurlPeerCertificate>*>(
      SSL_CTX_get_ex_data(context, witnessSlot()));
  // The certificate being verified is the peer's own, whichever link of its
  // chain the callback is called for.
  X509* presented = X509_STORE_CTX_get0_cert(store);
  // A chain of three certificates can bring three calls with the same pointer, and only the first
  // takes a reference. The new reference is taken before the old one is released, so a failure
  // keeps the earlier certificate.
  if (held && *held && presented && (*held)->presented_ != presented &&
      X509_up_ref(presented) == 1) {
    X509_free((*held)->presented_);
    (*held)->presented_ = presented;
  }
  return verdict;
}

std::string CurlPeerCertificate::describe() const {
  return presented_ ? describeCertificate(presented_) : std::string();
}

std::string describeCertificate(X509* certificate) {
  std::string text = "subject \"" + distinguishedName(X509_get_subject_name(certificate)) + "\", " +
                     names(certificate) + ", issuer \"" +
                     distinguishedName(X509_get_issuer_name(certificate)) + "\", valid from " +
                     moment(X509_get0_notBefore(certificate)) + " to " +
                     moment(X509_get0_notAfter(certificate));
  constexpr std::string_view kCut = "…";
  if (text.size() > CurlPeerCertificate::kMaximumDescriptionBytes) {
    // Leaves room for the mark, so the result is exactly the maximum: 2045 bytes of text plus 3
    // for the ellipsis in UTF-8.
    text.resize(CurlPeerCertificate::kMaximumDescriptionBytes - kCut.size());
    text += kCut;
  }
  return text;
}
