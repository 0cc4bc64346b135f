#include "platform/Foundation/curl/CurlRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The URL text curl will use for `text`, or the error it is refused with;
// made through `cache` where one is given.
std::variant<std::string, URLError> curlURLFor(const std::string& text,
                                               CurlURLCache* cache = nullptr) {
  std::optional<URL> url = URL::parse(text);
  if (!url) return URLError::other;
  std::variant<CurlURLPointer, URLError> handle = cache ? cache->make(*url) : makeCurlURL(*url);
  if (auto* error = std::get_if<URLError>(&handle)) return *error;
  char* rendered = nullptr;
  if (curl_url_get(std::get<CurlURLPointer>(handle).get(), CURLUPART_URL, &rendered, 0) !=
      CURLUE_OK) {
    return URLError::other;
  }
  std::string result(rendered);
  curl_free(rendered);
  return result;
}

TEST(MakeCurlURL, SendsWhatTheParserReadAndRefusesTheRestWithoutTraffic) {
  struct Row {
    const char* text;
    std::variant<std::string, URLError> expected;
  };
  const Row rows[] = {
      {"https://wake.example/api/v1/wake/seen", "https://wake.example/api/v1/wake/seen"},
      {"https://wake.example:8443/t//api/v1/wake/seen",
       "https://wake.example:8443/t//api/v1/wake/seen"},
      {"https://h/a%2Fb?x=%2F", "https://h/a%2Fb?x=%2F"},
      {"https://h/./a/../b", "https://h/./a/../b"},
      {"https://[::1]:9/p", "https://[::1]:9/p"},
      {"https://h", "https://h/"},
      {"https://h/p#fragment", "https://h/p"},
      {"https://user:secret@h/p", "https://h/p"},
      {"https:/api/v1/wake/seen", URLError::badURL},
      {"https:///api", URLError::badURL},
      {"/api/v1/wake/seen", URLError::badURL},
      {"https://[v7.future]/p", URLError::badURL},
      {"http://h/p", URLError::unsupportedURL},
      {"HTTPS://h/p", URLError::unsupportedURL},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(curlURLFor(row.text), row.expected) << row.text;
  }
  // Through one cache, each twice (the second time from what was kept),
  // each after a different one or a refused one: always its own URL.
  CurlURLCache cache;
  for (const Row& row : rows) {
    EXPECT_EQ(curlURLFor(row.text, &cache), row.expected) << row.text;
    EXPECT_EQ(curlURLFor(row.text, &cache), row.expected) << row.text << ", again";
  }
  EXPECT_EQ(curlURLFor(rows[0].text, &cache), rows[0].expected) << "the first again";
}

std::vector<std::string> lines(const curl_slist* list) {
  std::vector<std::string> result;
  for (; list != nullptr; list = list->next) result.emplace_back(list->data);
  return result;
}

TEST(MakeHeaderList, SendsTheProgramsFieldsAndSuppressesCurlsOwn) {
  URLRequest request(*URL::parse("https://h/"));
  request.setValue("application/json", "Content-Type");
  request.setValue("", "X-Empty");
  EXPECT_EQ(lines(makeHeaderList(request).get()),
            (std::vector<std::string>{"Content-Type: application/json", "X-Empty;", "Expect:"}));

  URLRequest bare(*URL::parse("https://h/"));
  EXPECT_EQ(lines(makeHeaderList(bare).get()),
            (std::vector<std::string>{"Expect:", "Content-Type:"}));

  URLRequest expecting(*URL::parse("https://h/"));
  expecting.setValue("100-continue", "expect");
  EXPECT_EQ(lines(makeHeaderList(expecting).get()),
            (std::vector<std::string>{"expect: 100-continue", "Content-Type:"}));
}

TEST(ErrorForCurlCode, GroupsTheTransportsFailures) {
  EXPECT_EQ(errorForCurlCode(CURLE_OPERATION_TIMEDOUT), URLError::timedOut);
  EXPECT_EQ(errorForCurlCode(CURLE_COULDNT_CONNECT), URLError::cannotConnect);
  EXPECT_EQ(errorForCurlCode(CURLE_PEER_FAILED_VERIFICATION), URLError::secureConnectionFailed);
  EXPECT_EQ(errorForCurlCode(CURLE_TOO_MANY_REDIRECTS), URLError::tooManyRedirects);
  EXPECT_EQ(errorForCurlCode(CURLE_FILESIZE_EXCEEDED), URLError::responseTooLarge);
  EXPECT_EQ(errorForCurlCode(CURLE_RECV_ERROR), URLError::networkConnectionLost);
  EXPECT_EQ(errorForCurlCode(CURLE_OUT_OF_MEMORY), URLError::other);
}

TEST(LocationCarriesCredentials, ReadsTheLocationAsCurlWouldFollowIt) {
  const std::string base = "https://wake.example:8443/t/api/v1/wake/seen";
  struct Row {
    const char* location;
    bool carries;
  };
  const Row rows[] = {
      {"https://user:secret@wake.example/api/v1/wake/seen", true},
      {"https://user@other.example/", true},
      {"https://:secret@wake.example/", true},
      {"https://user;auth=NTLM@wake.example/", true},
      {"  https://user:secret@wake.example/  ", true},
      {"//user:secret@other.example/seen", true},
      {"https://a%40b:c@wake.example/", true},
      {"https://[unreadable@", true},
      {"https://wake.example/api/v1/wake/seen", false},
      {"/moved/api/v1/wake/seen", false},
      {"moved", false},
      {"/users/@me?x=a@b", false},
      {"https://wake.example/p@q", false},
      {"", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(locationCarriesCredentials(base, row.location), row.carries) << row.location;
  }
}

}  // namespace

TEST(OriginKey, GivesOneKeyForEverySpellingOfAServer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Example.COM/a", "example.com:443"},
      {"https://example.com:443/b?q", "example.com:443"},
      {"https://example.com:0443/", "example.com:443"},
      {"https://example.com:/", "example.com:443"},
      {"https://example.com:8443/", "example.com:8443"},
      {"https://127.0.0.1:9/", "127.0.0.1:9"},
      {"https://[::1]:9/", "::1:9"},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    std::optional<URL> url = URL::parse(text);
    ASSERT_TRUE(url);
    EXPECT_EQ(originKey(*url), key);
  }
}
