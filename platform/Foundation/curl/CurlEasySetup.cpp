#include "platform/Foundation/curl/CurlEasySetup.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <string>

#include "platform/Foundation/BundleVersion.h"

namespace {

constexpr long kMaximumRedirects = 20;

// "RavelwickWake/1.0 libcurl/7.88.1": the app and the HTTP library that
// speaks for it, sent unless the request names its client itself.
const std::string& defaultUserAgent() {
  static const std::string agent = std::string(kBundleName) + "/" + kBundleVersion + " libcurl/" +
                                   curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

// Gives every TLS context of a transfer the session's trust store, and no
// other roots. Called as a new connection's handshake begins: the task's
// record says so, and keeps the certificate the peer presents.
CURLcode configureTLSContext(CURL* easy, void* context, void* store) {
  void* transfer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
  if (transfer) static_cast<CurlTransfer*>(transfer)->handshakeStarting();
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  if (transfer) {
    static_cast<CurlTransfer*>(transfer)->watchHandshake(static_cast<SSL_CTX*>(context));
  }
  return CURLE_OK;
}

}  // namespace

bool configureEasyHandle(CurlTransfer& transfer, CURLSH* share, X509_STORE* trustStore) {
  CURL* easy = transfer.easy_.get();
  const URLRequest& request = transfer.request_;
  transfer.headers_ = makeHeaderList(request);
  if (!transfer.headers_) return false;

  bool ok = true;
  auto set = [&ok, easy](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set(CURLOPT_CURLU, transfer.url_.get());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaximumRedirects);
  set(CURLOPT_NOSIGNAL, 1L);
  // Removing a transfer that is still resolving its host must not wait for
  // the resolver: that would stall the callback thread for every transfer.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  // No CURLOPT_PIPEWAIT: the session itself holds a second transfer to an
  // origin until the first one's connection is established (see Origin).

  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  // The roots are the session's store alone (see configureTLSContext):
  // libcurl loads none, not even its compiled-in bundle and directory, which
  // where they are missing would fail every handshake.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &configureTLSContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trustStore));

  set(CURLOPT_HTTPHEADER, transfer.headers_.get());
  const std::string& method = request.httpMethod;
  if (method.empty() || method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // POST fields are resent on a 307/308 and dropped when a 301, 302 or 303
    // turns the request into a GET. An absent body is sent as zero bytes.
    static const char kNoBody[] = "";
    const std::optional<std::string>& body = request.httpBody;
    if (method == "POST" || body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
      set(CURLOPT_POSTFIELDS, body ? body->data() : kNoBody);
    }
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t{CurlTransfer::kMaximumBodySize});
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::receiveBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::receiveHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &CurlTransfer::reportProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_USERAGENT, defaultUserAgent().c_str());
  if (transfer.recorder_) ok = ok && transfer.recorder_->attach(easy, defaultUserAgent());
  return ok;
}
