#include "phone/PushService/ProviderEndpoint.h"

#include <charconv>
#include <system_error>

std::optional<std::pair<std::string, std::uint16_t>> ProviderEndpoint::parseListenAddress(
    std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  std::string_view address = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (address.front() == '[') {
    if (address.size() < 3 || address.back() != ']') return std::nullopt;
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string_view::npos) {
    return std::nullopt;  // An IPv6 address needs its brackets before a port.
  }
  unsigned port = 0;
  const auto [end, status] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (status != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  return std::make_pair(std::string(address), static_cast<std::uint16_t>(port));
}
