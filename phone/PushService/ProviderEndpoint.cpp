/*
 * Checks the options, loads the provider key and hands both to a Server, to which the public
 * methods then forward. start() and open() differ only in the ownThread flag they pass to make(),
 * which refuses bad input before any server exists. Destroying the endpoint stops its server
 * first.
 */
#include "phone/PushService/ProviderEndpoint.h"

#include <algorithm>

#include "phone/PushService/EndpointServer.h"

namespace {

bool isHexText(std::string_view text) {
  // all_of is true of an empty range, so without this test an empty device token would pass as
  // hexadecimal.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::unique_ptr<ProviderEndpoint> ProviderEndpoint::start(Options options, OnAccepted onAccepted,
                                                          std::string& error) {
  return make(std::move(options), std::move(onAccepted), /*ownThread=*/true, error);
}

std::unique_ptr<ProviderEndpoint> ProviderEndpoint::open(Options options, OnAccepted onAccepted,
                                                         std::string& error) {
  return make(std::move(options), std::move(onAccepted), /*ownThread=*/false, error);
}

std::unique_ptr<ProviderEndpoint> ProviderEndpoint::make(Options options, OnAccepted onAccepted,
                                                         bool ownThread, std::string& error) {
  if (!onAccepted) {
    error = "no handler for accepted pushes";
    return nullptr;
  }
  if (!isHexText(options.deviceToken)) {
    error = "the device token must be hexadecimal";
    return nullptr;
  }
  if (options.topic.empty() || options.keyId.empty() || options.teamId.empty()) {
    error = "the topic, key ID and team ID must not be empty";
    return nullptr;
  }
  std::string reason;
  std::optional<ProviderKey> key = ProviderKey::fromPEMFile(options.providerKeyFile, &reason);
  if (!key) {
    error = "the provider key '" + options.providerKeyFile + "' " + reason;
    return nullptr;
  }
  // Must come before the server is made: the next statement moves `options` away, and these fields
  // are read from it.
  PushService::DeviceIdentity device{options.deviceToken, options.topic, std::move(*key),
                                     options.keyId, options.teamId};
  auto server =
      std::make_unique<Server>(std::move(options), std::move(onAccepted), std::move(device));
  // run() is reached only after open() succeeded and only for start(); when either fails, the
  // server is destroyed on return.
  if (!server->open(error) || (ownThread && !server->run(error))) return nullptr;
  // The constructor is private, which make_unique cannot reach, hence the plain new.
  return std::unique_ptr<ProviderEndpoint>(new ProviderEndpoint(std::move(server)));
}

ProviderEndpoint::ProviderEndpoint(std::unique_ptr<Server> server) : server_(std::move(server)) {}

ProviderEndpoint::~ProviderEndpoint() { stop(); }

std::uint16_t ProviderEndpoint::port() const { return server_->port(); }

int ProviderEndpoint::descriptor() const { return server_->descriptor(); }

bool ProviderEndpoint::serveReady() { return server_->serveReady(); }

void ProviderEndpoint::stop() { server_->stop(); }
