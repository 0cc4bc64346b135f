// A provider for the endpoint's tests on libcurl: Client sends one Request
// at a time over HTTP/2 with TLS, trusting only the test authority, and
// keeps its connection between requests; Reply is what came back. Not
// thread-safe: one Client per thread.
#pragma once

#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/phone/PushService/TestDevice.h"

struct Reply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string apnsId;
  std::map<std::string, std::string> headers;  // Names in lower case.
  std::string body;
  long connects = 0;
};

struct Request {
  std::string method = "POST";
  std::string path = std::string("/3/device/") + kDeviceToken;
  std::vector<std::string> headers;
  std::string body = R"({"aps":{"alert":"hello"}})";
};

inline size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

inline size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  if (name == "apns-id") reply.apnsId = value;
  reply.headers[name] = value;
  return size * count;
}

// One request on `handle` (kept between calls, so that its connection is
// reused), over HTTP/2 with TLS, trusting only the test authority.
class Client {
 public:
  Client(std::string host, std::uint16_t port, std::string authority)
      : handle_(curl_easy_init()),
        origin_("https://" + std::move(host) + ":" + std::to_string(port)),
        authority_(std::move(authority)) {}
  ~Client() { curl_easy_cleanup(handle_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void configure(CURL* handle, const Request& request, Reply& reply, curl_slist*& headers,
                 long httpVersion = CURL_HTTP_VERSION_2TLS) const {
    const std::string url = origin_ + request.path;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, httpVersion);
    curl_easy_setopt(handle, CURLOPT_CAINFO, authority_.c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 20'000L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
    headers = curl_slist_append(nullptr, "Expect:");
    for (const std::string& line : request.headers)
      headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  }

  Reply send(const Request& request, long httpVersion = CURL_HTTP_VERSION_2TLS) {
    Reply reply;
    curl_slist* headers = nullptr;
    configure(handle_, request, reply, headers, httpVersion);
    reply.result = curl_easy_perform(handle_);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply.connects);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return reply;
  }

 private:
  CURL* handle_;
  std::string origin_;
  std::string authority_;
};
