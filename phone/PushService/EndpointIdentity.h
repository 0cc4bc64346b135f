// The endpoint's TLS identity: a server context's certificate chain and key
// loaded from files and checked (valid now, the key matching the
// certificate), and the ALPN choice of "h2". Each call runs on the caller's
// thread and keeps nothing.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "phone/PushService/ProviderEndpoint.h"

struct SSLContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// `what`, then OpenSSL's first queued reason in words. Empties the error queue.
std::string openSSLError(std::string_view what);

// Puts the certificate chain and its private key from `options` into
// `context`: a certificate valid now, and the key that belongs to it. False,
// with `error` saying which file is wrong, how, and what to give instead.
bool useIdentity(SSL_CTX* context, const ProviderEndpoint::Options& options, std::string& error);

// Selects "h2" and nothing else: a client that cannot speak HTTP/2 fails the
// handshake with no_application_protocol.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*);
