/*
 * Splits listen text into host and port, then turns a numeric host and port into a bindable
 * address through getaddrinfo. The first step checks only the shape of the text and the port's
 * range, so "localhost:443" passes it and "localhost" fails in the second.
 */
#include "phone/PushService/EndpointAddress.h"

#include <netdb.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "phone/PushService/ProviderEndpoint.h"

namespace {

// The most a port can be.
constexpr unsigned kHighestPort = 65535;

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> ProviderEndpoint::parseListenAddress(
    std::string_view text) {
  // The last colon starts the port, so "[::1]:443" splits into "[::1]" and "443".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  std::string_view address = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (address.front() == '[') {
    // The shortest bracketed address has three characters, so "[]" is refused.
    if (address.size() < 3 || address.back() != ']') return std::nullopt;
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string_view::npos) {
    return std::nullopt;  // An IPv6 address needs its brackets before a port.
  }
  unsigned port = 0;
  const auto [end, status] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so "80x" parses as 80 and only the end check refuses
  // it. Port 0 passes.
  if (status != std::errc() || end != portText.data() + portText.size() || port > kHighestPort) {
    return std::nullopt;
  }
  return std::make_pair(std::string(address), static_cast<std::uint16_t>(port));
}

std::optional<SocketAddress> numericSocketAddress(const std::string& address, std::uint16_t port,
                                                  std::string& error) {
  std::string host = address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST and AI_NUMERICSERV make getaddrinfo fail on a name instead of looking it up.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
    error = "not a numeric address: " + address + " (" + gai_strerror(status) + ")";
    return std::nullopt;
  }
  SocketAddress result;
  result.family = found->ai_family;
  result.length = found->ai_addrlen;
  // Only the first result is used, copied out before freeaddrinfo releases the list.
  std::memcpy(&result.storage, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  return result;
}
