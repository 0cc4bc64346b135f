#include "platform/Foundation/curl/CurlRequest.h"

#include <algorithm>
#include <string>

// The authority goes in part by part, so curl never parses it; path and query
// are then appended to curl's own rendering of that origin, because this
// libcurl's part setters rewrite percent escapes to lower case. They cannot
// be misread: the path holds no '?' or '#', the query no '#'.
std::variant<CurlURLPointer, URLError> makeCurlURL(const URL& url) {
  if (!url.scheme()) return URLError::badURL;
  if (*url.scheme() != "https") return URLError::unsupportedURL;
  if (!url.host() || url.host()->empty()) return URLError::badURL;
  // curl would take "[v7.x]" for a host name and look it up.
  if (url.hostIsIPvFutureLiteral()) return URLError::badURL;
  // User information in the URL is not sent: credentials go out only in
  // answer to a server's challenge, and this session answers none.

  CurlURLPointer handle(curl_url());
  if (!handle) return URLError::other;
  const std::string host = url.hostIsIPv6Literal() ? "[" + *url.host() + "]" : *url.host();
  bool valid = curl_url_set(handle.get(), CURLUPART_SCHEME, "https", 0) == CURLUE_OK &&
               curl_url_set(handle.get(), CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK;
  if (valid && url.port() && !url.port()->empty()) {
    valid = curl_url_set(handle.get(), CURLUPART_PORT, url.port()->c_str(), 0) == CURLUE_OK;
  }
  char* origin = nullptr;
  if (!valid || curl_url_get(handle.get(), CURLUPART_URL, &origin, 0) != CURLUE_OK) {
    return URLError::badURL;
  }
  std::string text(origin);
  curl_free(origin);
  // curl renders the origin with the path "/"; ours replaces it.
  if (!text.empty() && text.back() == '/') text.pop_back();
  text += url.path().empty() ? "/" : url.path();
  if (url.query()) text += "?" + *url.query();
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return URLError::badURL;
  }
  return handle;
}

std::variant<CurlURLPointer, URLError> CurlURLCache::make(const URL& url) {
  if (!last_ || text_ != url.absoluteString()) {
    std::variant<CurlURLPointer, URLError> made = makeCurlURL(url);
    CurlURLPointer* handle = std::get_if<CurlURLPointer>(&made);
    if (!handle) return made;
    CurlURLPointer copy(curl_url_dup(handle->get()));
    if (!copy) return made;  // Not kept; this request still has its URL.
    text_ = url.absoluteString();
    last_ = std::move(copy);
    return made;
  }
  CurlURLPointer copy(curl_url_dup(last_.get()));
  if (!copy) return URLError::other;
  return copy;
}

// The program's header fields, plus the removal of the ones curl would add by
// itself ("Expect: 100-continue", and a form Content-Type for a POST).
HeaderListPointer makeHeaderList(const URLRequest& request) {
  HeaderListPointer list;
  auto append = [&list](const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (!extended) return false;
    (void)list.release();
    list.reset(extended);
    return true;
  };
  bool hasContentType = false;
  bool hasExpect = false;
  for (const auto& [name, value] : request.allHTTPHeaderFields) {
    hasContentType = hasContentType || equalsIgnoringASCIICase(name, "Content-Type");
    hasExpect = hasExpect || equalsIgnoringASCIICase(name, "Expect");
    // "Name;" is curl's spelling of a field sent with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return nullptr;
  }
  if (!hasExpect && !append("Expect:")) return nullptr;
  if (!hasContentType && !append("Content-Type:")) return nullptr;
  return list;
}

URLError errorForCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::timedOut;
    case CURLE_URL_MALFORMAT:
      return URLError::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::unsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError::tooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED:
      return URLError::responseTooLarge;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return URLError::cannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return URLError::secureConnectionFailed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::networkConnectionLost;
    default:
      return URLError::other;
  }
}

bool locationCarriesCredentials(const std::string& base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) {
    location.remove_prefix(1);
  }
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) {
    location.remove_suffix(1);
  }
  const bool hasAt = location.find('@') != std::string_view::npos;
  CurlURLPointer url(curl_url());
  if (!url) return hasAt;
  // The flags curl resolves a followed Location with.
  const unsigned int flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), flags) != CURLUE_OK) {
    return hasAt;
  }
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* text = nullptr;
    const CURLUcode found = curl_url_get(url.get(), part, &text, 0);
    curl_free(text);
    if (found == CURLUE_OK) return true;
  }
  return false;
}

std::string originKey(const URL& url) {
  std::string key = url.host().value_or("");
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  // Leading zeros name the same port ("0443" is 443).
  std::string port = url.port().value_or("");
  port.erase(0, std::min(port.find_first_not_of('0'), port.size() - (port.empty() ? 0 : 1)));
  key += ":" + (port.empty() ? std::string("443") : port);
  return key;
}
