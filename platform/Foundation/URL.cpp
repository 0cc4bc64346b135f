#include "platform/Foundation/URL.h"

#include <uriparser/Uri.h>

#include <algorithm>

namespace {

std::optional<std::string> textOf(const UriTextRangeA& range) {
  if (range.first == nullptr) return std::nullopt;
  return std::string(range.first, range.afterLast);
}

// Frees a parsed uriparser structure on every path out.
class ParsedURI {
 public:
  ParsedURI() = default;
  ~ParsedURI() { uriFreeUriMembersA(&uri); }
  ParsedURI(const ParsedURI&) = delete;
  ParsedURI& operator=(const ParsedURI&) = delete;

  UriUriA uri{};
};

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  URL url;
  url.text_ = std::string(text);
  const char* const begin = url.text_.data();
  const char* const end = begin + url.text_.size();

  ParsedURI parsed;
  const char* errorPosition = nullptr;
  if (uriParseSingleUriExA(&parsed.uri, begin, end, &errorPosition) != URI_SUCCESS) {
    return std::nullopt;
  }
  const UriUriA& uri = parsed.uri;

  url.scheme_ = textOf(uri.scheme);
  url.user_ = textOf(uri.userInfo);
  url.port_ = textOf(uri.portText);
  url.query_ = textOf(uri.query);
  url.fragment_ = textOf(uri.fragment);
  url.hostIsIPv6Literal_ = uri.hostData.ip6 != nullptr;
  url.hostIsIPvFutureLiteral_ = uri.hostData.ipFuture.first != nullptr;
  const bool hasAuthority = uri.hostText.first != nullptr;
  if (hasAuthority && uri.hostText.first != uri.hostText.afterLast) {
    url.host_ = textOf(uri.hostText);
  }

  // The path is the text between the authority (or the scheme) and the query
  // or fragment, exactly as written; rebuilding it from segments could merge
  // or drop slashes. uriparser has accepted the text, so the authority is
  // whatever follows "//" up to the first '/', '?' or '#'.
  const std::string_view whole(url.text_);
  std::size_t pathBegin = uri.scheme.first != nullptr ? url.scheme_->size() + 1 : 0;
  if (whole.substr(pathBegin, 2) == "//") {
    pathBegin = std::min(whole.find_first_of("/?#", pathBegin + 2), whole.size());
  }
  const std::size_t pathEnd = std::min(whole.find_first_of("?#", pathBegin), whole.size());
  if (pathBegin < pathEnd) url.path_ = whole.substr(pathBegin, pathEnd - pathBegin);
  return url;
}
