#include "platform/Foundation/URLRequest.h"

#include <algorithm>

bool equalsIgnoringASCIICase(std::string_view left, std::string_view right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

void URLRequest::setValue(std::string value, const std::string& field) {
  auto matches = [&field](const std::pair<std::string, std::string>& header) {
    return equalsIgnoringASCIICase(header.first, field);
  };
  auto first = std::find_if(allHTTPHeaderFields.begin(), allHTTPHeaderFields.end(), matches);
  if (first == allHTTPHeaderFields.end()) {
    allHTTPHeaderFields.emplace_back(field, std::move(value));
    return;
  }
  first->second = std::move(value);
  allHTTPHeaderFields.erase(std::remove_if(std::next(first), allHTTPHeaderFields.end(), matches),
                            allHTTPHeaderFields.end());
}
