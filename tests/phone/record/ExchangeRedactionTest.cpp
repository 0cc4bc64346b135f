// What the phone writes of a recorded exchange holds no credential and no
// cookie: secret fields keep their names with a placeholder for a value, and
// a URL keeps everything but its user information.
#include "phone/record/ExchangeRedaction.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ExchangeRedaction, ReplacesTheUserInformationOfAURL) {
  struct Row {
    const char* url;
    const char* written;
  };
  const Row rows[] = {
      {"https://user:secret@wake.example:8443/seen?x=1",
       "https://REDACTED@wake.example:8443/seen?x=1"},
      {"https://user@wake.example/", "https://REDACTED@wake.example/"},
      {"https://:secret@wake.example", "https://REDACTED@wake.example"},
      {"https://a@b:c@wake.example/p", "https://REDACTED@wake.example/p"},
      {"//user:secret@other.example/seen", "//REDACTED@other.example/seen"},
      {" HTTPS://user:secret@h/", " HTTPS://REDACTED@h/"},
      {"https://user:secret@[::1]:9/", "https://REDACTED@[::1]:9/"},
      // An '@' past the authority is the path's, the query's or the fragment's.
      {"https://wake.example/users/@me", "https://wake.example/users/@me"},
      {"https://wake.example?to=a@b", "https://wake.example?to=a@b"},
      {"https://wake.example#a@b", "https://wake.example#a@b"},
      {"/moved/api@v1", "/moved/api@v1"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"application/json", "application/json"},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ExchangeRedaction::url(row.url), row.written) << row.url;
  }
}

TEST(ExchangeRedaction, KeepsASecretFieldsNameAndReplacesItsValue) {
  struct Row {
    const char* name;
    const char* value;
    const char* written;
  };
  const Row rows[] = {
      {"Authorization", "Basic dXNlcjpzZWNyZXQ=", "REDACTED"},
      {"authorization", "Bearer token", "REDACTED"},
      {"Proxy-Authorization", "Basic dXNlcjpzZWNyZXQ=", "REDACTED"},
      {"Cookie", "session=abc", "REDACTED"},
      {"set-cookie", "session=abc; HttpOnly", "REDACTED"},
      {"SET-COOKIE", "", "REDACTED"},
      {"Location", "https://user:secret@h/seen", "https://REDACTED@h/seen"},
      {"Content-Location", "//user@h/", "//REDACTED@h/"},
      {"Content-Type", "application/json", "application/json"},
      {"X-Authorization-Hint", "none", "none"},
      {"Cookies", "kept", "kept"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ExchangeRedaction::fieldValue(row.name, row.value), row.written) << row.name;
  }
}

}  // namespace
