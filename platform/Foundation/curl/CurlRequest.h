// How a URLRequest becomes the settings of one libcurl transfer, and how a
// finished transfer's curl code becomes a URLError. Pure functions, safe on
// any thread, beside the one-thread cache of the last URL made; the handles
// they return are owned by the caller.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Foundation/URL.h"
#include "platform/Foundation/URLRequest.h"

struct CurlURLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlURLPointer = std::unique_ptr<CURLU, CurlURLDeleter>;
using HeaderListPointer = std::unique_ptr<curl_slist, HeaderListDeleter>;

// The CURLU for `url`, built from its components exactly as the URL parser
// read them, so that curl never reads the text in a way of its own. An
// error, without any traffic, for a URL that is not "https" or has no host.
std::variant<CurlURLPointer, URLError> makeCurlURL(const URL& url);

// makeCurlURL with the last URL it made kept: a copy of that CURLU for the
// same URL again (the usual case, a service posting to one endpoint),
// without building it anew. One entry, owned by one thread (a session's
// callback thread); an error is never kept.
class CurlURLCache {
 public:
  std::variant<CurlURLPointer, URLError> make(const URL& url);

 private:
  std::string text_;
  CurlURLPointer last_;
};

// The request's header fields as curl takes them, plus the removal of the
// ones curl would add by itself ("Expect: 100-continue", and a form
// Content-Type for a POST). Null if memory runs out.
HeaderListPointer makeHeaderList(const URLRequest& request);

URLError errorForCurlCode(CURLcode code);

// Whether a redirect from `base` to `location` (a Location field's value, as
// the server wrote it, absolute or relative) names a user, a password or
// login options: the URL curl would follow, read as curl reads it. A
// location that does not read as a URL carries credentials when it holds an
// '@', so that nothing unreadable is ever taken for safe.
bool locationCarriesCredentials(const std::string& base, std::string_view location);

// The origin a transfer for `url` connects to, as "host:port" with the host
// in lower case and the port made explicit ("443" when none is written), so
// that every spelling of one server gives one key. Defined for any URL; one
// without a host gives the key of an empty host.
std::string originKey(const URL& url);
