/*
 * Runs a request through PushService::evaluate, offers an accepted push to the phone's callback,
 * and turns either outcome into an Answer. Both kinds of refusal, by evaluate or by the phone,
 * leave through refuse(), so onRefused_ hears of each.
 */
#include "phone/PushService/EndpointAnswers.h"

#include <chrono>
#include <utility>
#include <variant>

namespace {

std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

PushAnswers::PushAnswers(PushService::DeviceIdentity device,
                         ProviderEndpoint::OnAccepted onAccepted,
                         std::function<void(const PushService::Refusal&)> onRefused)
    : device_(std::move(device)),
      onAccepted_(std::move(onAccepted)),
      onRefused_(std::move(onRefused)) {}

PushAnswers::Answer PushAnswers::refuse(const PushService::Refusal& refusal) const {
  if (onRefused_) onRefused_(refusal);
  return Answer{refusal.status, refusal.apnsId, PushService::refusalBody(refusal), std::nullopt,
                refusal.authenticated};
}

PushAnswers::Answer PushAnswers::answer(PushService::PushRequest request) {
  const std::string generatedId = PushService::makeApnsId();
  // The two token members go in by pointer and outlive the call, so what evaluate keeps there
  // carries over to later requests.
  PushService::Verdict verdict =
      PushService::evaluate(request, device_, std::chrono::system_clock::now(), generatedId,
                            &tokenUpdates_, &lastVerifiedToken_);
  // The request has served its purpose; its body and token go now.
  request = PushService::PushRequest();
  if (auto* refusal = std::get_if<PushService::Refusal>(&verdict)) return refuse(*refusal);
  auto& push = std::get<PushService::AcceptedPush>(verdict);
  // Copied now because the push is moved into onAccepted_ below, while both the 429 refusal and
  // the collapse map still need the ids.
  const std::string apnsId = push.apnsId;
  std::optional<std::string> collapseId = push.collapseId;
  if (collapseId) {
    if (const auto earlier = collapsed_.find(*collapseId); earlier != collapsed_.end()) {
      push.replaces = earlier->second;
    }
  }
  if (!onAccepted_(std::move(push))) {
    return refuse(PushService::Refusal{kStatusTooManyRequests, kTooManyRequests, apnsId, true,
                                       std::string(kNoRoom)});
  }
  // Recorded only once the phone has taken the push: a refused one leaves the earlier apns-id in
  // place.
  if (collapseId) {
    const auto [entry, added] = collapsed_.insert_or_assign(*collapseId, apnsId);
    // Only a new id is queued, so map and queue hold the same ids, each once. The 1,025th pushes
    // out the front one.
    if (added) collapseOrder_.push_back(entry->first);
    if (collapseOrder_.size() > kCollapseIdsRemembered) {
      collapsed_.erase(collapseOrder_.front());
      collapseOrder_.pop_front();
    }
  }
  return Answer{kStatusOK, apnsId, std::string(), lowercase(PushService::makeApnsId()), true};
}
