// The endpoint's addresses: "ADDRESS:PORT" as the command line gives it
// (ProviderEndpoint::parseListenAddress, defined with these), and a numeric
// address as a socket address to bind. Pure functions: no state, no lookup
// of names, any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// `address` ("127.0.0.1", "::1", "[::1]") and `port` as a socket address to
// listen on. Nothing, with `error` set, when `address` is not numeric.
std::optional<SocketAddress> numericSocketAddress(const std::string& address, std::uint16_t port,
                                                  std::string& error);
