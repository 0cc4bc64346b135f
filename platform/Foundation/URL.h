// An RFC 3986 URI reference as parsed by uriparser. A URL is an immutable
// value: every component is the text exactly as written (no decoding, no
// normalisation, scheme letter case kept), so what the transport sends is what
// the parser read. Parsing is pure and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class URL {
 public:
  // Nothing when `text` is not an RFC 3986 URI reference. A relative
  // reference ("/a/b") parses, and has no scheme.
  static std::optional<URL> parse(std::string_view text);

  // The whole text the URL was parsed from.
  const std::string& absoluteString() const { return text_; }

  // Components as written; empty optional where the text has none. `host` is
  // empty for "https:/path" and for an empty authority ("https:///path"); an
  // IP literal is given without its brackets.
  const std::optional<std::string>& scheme() const { return scheme_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& host() const { return host_; }
  bool hostIsIPv6Literal() const { return hostIsIPv6Literal_; }
  // A bracketed "[v1.x]" host: valid syntax that names no address anyone can
  // connect to.
  bool hostIsIPvFutureLiteral() const { return hostIsIPvFutureLiteral_; }
  const std::optional<std::string>& port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  URL() = default;

  std::string text_;
  std::optional<std::string> scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> host_;
  bool hostIsIPv6Literal_ = false;
  bool hostIsIPvFutureLiteral_ = false;
  std::optional<std::string> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};
