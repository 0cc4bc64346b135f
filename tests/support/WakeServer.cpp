#include "tests/support/WakeServer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kSeenPath = "/api/v1/wake/seen";

}  // namespace

WakeServer::WakeServer(const TestIdentity& identity, std::map<std::string, Reply> replies)
    : server_(identity.certificateFile.c_str(), identity.privateKeyFile.c_str()),
      replies_(std::move(replies)) {
  if (!server_.is_valid()) throw std::runtime_error("wake server: bad certificate");
  server_.set_keep_alive_timeout(1);
  // Every method is recorded with its body; only POST is answered.
  const auto record = [this](const httplib::Request& request) {
    {
      std::lock_guard guard(mutex_);
      requests_.push_back(SeenRequest{request.method, request.path,
                                      request.get_header_value("Content-Type"), request.body,
                                      request.get_header_value("Authorization")});
    }
    changed_.notify_all();
  };
  const char* pattern = R"((.*)/api/v1/wake/seen)";
  server_.Post(pattern,
               [this, record](const httplib::Request& request, httplib::Response& response) {
                 record(request);
                 answer(request.matches[1].str(), response);
               });
  const auto refuse = [this, record](const httplib::Request& request, httplib::Response& response) {
    record(request);
    const auto found = replies_.find(request.matches[1].str());
    if (found != replies_.end() && found->second.anyMethod) {
      answer(request.matches[1].str(), response);
      return;
    }
    response.status = 405;
  };
  server_.Get(pattern, refuse);
  server_.Put(pattern, refuse);
  server_.Patch(pattern, refuse);
  server_.Delete(pattern, refuse);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("wake server: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

WakeServer::~WakeServer() {
  release();
  server_.stop();
  thread_.join();
}

std::string WakeServer::origin(const std::string& prefix) const {
  return "https://127.0.0.1:" + std::to_string(port_) + prefix;
}

void WakeServer::release() {
  {
    std::lock_guard guard(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<WakeServer::SeenRequest> WakeServer::requestsFor(const std::string& prefix) {
  std::lock_guard guard(mutex_);
  std::vector<SeenRequest> matching;
  for (const SeenRequest& request : requests_) {
    if (request.path == prefix + kSeenPath) matching.push_back(request);
  }
  return matching;
}

std::size_t WakeServer::requestCount() {
  std::lock_guard guard(mutex_);
  return requests_.size();
}

bool WakeServer::waitForRequest(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const SeenRequest& request : requests_) {
      if (request.path == prefix + kSeenPath) return true;
    }
    return false;
  });
}

bool WakeServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void WakeServer::answer(const std::string& prefix, httplib::Response& response) {
  const auto found = replies_.find(prefix);
  if (found == replies_.end()) {
    response.status = 404;
    return;
  }
  if (found->second.held) {
    // Bounded, so that a broken test cannot wedge the server's shutdown.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
  }
  response.status = found->second.status;
  response.set_content(found->second.body, found->second.contentType);
  for (const auto& [name, value] : found->second.headers) response.set_header(name, value);
  std::string location = found->second.location;
  if (const std::size_t at = location.find("{port}"); at != std::string::npos) {
    location.replace(at, std::strlen("{port}"), std::to_string(port_));
  }
  if (!location.empty()) response.set_header("Location", location);
}
