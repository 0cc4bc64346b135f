// A session configuration for tests that trusts the certificates of PEM files,
// read as the phone reads each file it is given to trust and handed over as
// the extension's session receives them: as the text of additional trust
// anchors. Throws std::runtime_error when a file is refused.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Foundation/URLSessionConfiguration.h"
#include "platform/Foundation/curl/TrustAnchors.h"

inline URLSessionConfiguration trustingAnchorFiles(
    const std::vector<std::string>& files,
    std::optional<SystemTrustLocations> system = std::nullopt) {
  URLSessionConfiguration configuration;
  configuration.systemTrustLocations = std::move(system);
  for (const std::string& file : files) {
    if (std::optional<std::string> refused =
            TrustAnchors::readFile(file, configuration.additionalTrustAnchors)) {
      throw std::runtime_error(file + ": " + *refused);
    }
  }
  return configuration;
}
