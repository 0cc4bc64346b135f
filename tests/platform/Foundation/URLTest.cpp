#include "platform/Foundation/URL.h"

#include <gtest/gtest.h>

namespace {

struct URLCase {
  const char* text;
  const char* scheme;  // nullptr: none
  const char* host;    // nullptr: none
  const char* port;    // nullptr: none
  const char* path;
  const char* query;  // nullptr: none
};

TEST(URL, KeepsEveryComponentAsWritten) {
  const URLCase table[] = {
      {"https://wake.example/api/v1/wake/seen", "https", "wake.example", nullptr,
       "/api/v1/wake/seen", nullptr},
      {"https://wake.example:8443/t//api?x=1#f", "https", "wake.example", "8443", "/t//api", "x=1"},
      {"HTTPS://Wake.Example/%41", "HTTPS", "Wake.Example", nullptr, "/%41", nullptr},
      {"https://[::1]:9/p", "https", "::1", "9", "/p", nullptr},
      {"https://user@h/p", "https", "h", nullptr, "/p", nullptr},
      {"https:/api/v1/wake/seen", "https", nullptr, nullptr, "/api/v1/wake/seen", nullptr},
      {"https:///api", "https", nullptr, nullptr, "/api", nullptr},
      {"https://h", "https", "h", nullptr, "", nullptr},
      {"/api/v1/wake/seen", nullptr, nullptr, nullptr, "/api/v1/wake/seen", nullptr},
      {"https://h?q", "https", "h", nullptr, "", "q"},
  };
  for (const URLCase& row : table) {
    SCOPED_TRACE(row.text);
    std::optional<URL> url = URL::parse(row.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), row.text);
    EXPECT_EQ(url->scheme(), row.scheme ? std::optional<std::string>(row.scheme) : std::nullopt);
    EXPECT_EQ(url->host(), row.host ? std::optional<std::string>(row.host) : std::nullopt);
    EXPECT_EQ(url->port(), row.port ? std::optional<std::string>(row.port) : std::nullopt);
    EXPECT_EQ(url->path(), row.path);
    EXPECT_EQ(url->query(), row.query ? std::optional<std::string>(row.query) : std::nullopt);
  }
  EXPECT_TRUE(URL::parse("https://[::1]/")->hostIsIPv6Literal());
  EXPECT_FALSE(URL::parse("https://h/")->hostIsIPv6Literal());
  EXPECT_TRUE(URL::parse("https://[v7.future]/")->hostIsIPvFutureLiteral());
  EXPECT_FALSE(URL::parse("https://[::1]/")->hostIsIPvFutureLiteral());
}

TEST(URL, RefusesWhatRFC3986Refuses) {
  for (const char* text : {"https://wake example", "https://h/a b", "https://h/\xc3\xa9",
                           "https://[::1/", "https://h:port/", "ht tps://h", "https://h/%zz"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
  EXPECT_FALSE(URL::parse(std::string_view("https://h/\0", 11)));
}

}  // namespace
