#include "platform/Foundation/URLRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/Foundation/URL.h"

namespace {

TEST(URLRequestTest, SetValueReplacesAFieldWhateverItsCase) {
  URLRequest request(*URL::parse("https://example.invalid/"));
  request.setValue("text/plain", "Content-Type");
  request.setValue("1", "X-One");
  request.setValue("application/json", "content-type");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json"}, {"X-One", "1"}};
  EXPECT_EQ(request.allHTTPHeaderFields, expected);
}

}  // namespace
