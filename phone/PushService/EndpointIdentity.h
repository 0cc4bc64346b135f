// The endpoint's TLS identity: a server context for TLS 1.2 and later whose
// certificate chain and key come from files, checked before any client
// comes (the certificate valid now, the key the one it was made for), and
// which speaks only HTTP/2 ("h2" by ALPN). Runs on the caller's thread; the
// context is the caller's, the files are not kept open.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

// The ALPN name of HTTP/2 over TLS, the one protocol the endpoint speaks.
inline constexpr std::string_view kHTTP2Protocol = "h2";

struct SSLContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The server context with the identity in `certificateFile` and `keyFile`.
// Nothing, with `error` saying which file is wrong, how, and what to give
// instead, when either cannot be read or used.
std::unique_ptr<SSL_CTX, SSLContextDeleter> makeServerContext(const std::string& certificateFile,
                                                              const std::string& keyFile,
                                                              std::string& error);
