// The provider API's answers: each request judged against the one device by
// PushService::evaluate, an accepted push handed to the phone, and the
// status, apns-id and reason the push service would give. Each collapse id
// remembers the apns-id last taken under it (the most recent 1,024), so that
// a later push can say which one it replaces. Owned by the endpoint's server
// and used on its thread only; `onAccepted` runs inside answer(), with no
// lock held, and so does `onRefused`.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "phone/PushService/ProviderEndpoint.h"
#include "phone/PushService/ProviderToken.h"
#include "phone/PushService/PushRequest.h"

class PushAnswers {
 public:
  // The statuses given here besides the refusals evaluate decides.
  static constexpr int kStatusOK = 200;
  static constexpr int kStatusTooManyRequests = 429;
  // The reason of a push the phone could not take.
  static constexpr std::string_view kTooManyRequests = "TooManyRequests";
  // What did not match, for a push the phone could not take.
  static constexpr std::string_view kNoRoom =
      "the phone has no room for it now (a window's worth of wake pushes waits for the "
      "extension, or of lines for standard output to be read): send it again once earlier "
      "pushes are shown";
  // Collapse ids remembered, with the apns-id last accepted under each.
  static constexpr std::size_t kCollapseIdsRemembered = 1024;

  struct Answer {
    int status = kStatusOK;
    std::string apnsId;
    // The JSON reason of a refusal; empty for a push taken.
    std::string body;
    // For a push taken: the identifier the push service gives a delivered
    // push for its delivery log, a fresh lower-case UUID unrelated to the
    // apns-id.
    std::optional<std::string> uniqueId;
    // The request carried a valid provider token.
    bool authenticated = false;
  };

  // `onRefused` (may be null) is told of each refusal, as
  // ProviderEndpoint::Options::onRefused says.
  PushAnswers(PushService::DeviceIdentity device, ProviderEndpoint::OnAccepted onAccepted,
              std::function<void(const PushService::Refusal&)> onRefused = nullptr);
  PushAnswers(const PushAnswers&) = delete;
  PushAnswers& operator=(const PushAnswers&) = delete;

  // Judges `request` and, when it is a push, hands it to the phone: 200 when
  // the phone took it, 429 TooManyRequests when it could not. The request,
  // its body and token, goes with the call.
  Answer answer(PushService::PushRequest request);

 private:
  // Tells onRefused of `refusal`, and answers it.
  Answer refuse(const PushService::Refusal& refusal) const;

  const PushService::DeviceIdentity device_;
  const ProviderEndpoint::OnAccepted onAccepted_;
  const std::function<void(const PushService::Refusal&)> onRefused_;
  ProviderToken::UpdateLimit tokenUpdates_;
  ProviderToken::VerifiedToken lastVerifiedToken_;
  // The apns-id last accepted under each collapse id, oldest first.
  std::map<std::string, std::string> collapsed_;
  std::deque<std::string> collapseOrder_;
};
