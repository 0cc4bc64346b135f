#include "phone/PushService/EndpointServer.h"

#include <variant>

namespace {

using Clock = EndpointDetail::Clock;

// Collapse ids remembered, with the apns-id last accepted under each.
constexpr std::size_t kCollapseIdsRemembered = 1024;
constexpr std::string_view kTooManyRequests = "TooManyRequests";

}  // namespace

void ProviderEndpoint::Server::answer(Connection& connection, Stream& stream) {
  if (stream.answered) return;
  stream.answered = true;
  // Beyond a GOAWAY's last stream the request is neither taken nor answered:
  // the client may send it again elsewhere, and it must not show twice.
  if (connection.goawayLastStreamId && stream.id > *connection.goawayLastStreamId) {
    stream.request = PushService::PushRequest();
    return;
  }
  const std::string generatedId = PushService::makeApnsId();
  PushService::Verdict verdict =
      PushService::evaluate(stream.request, device_, std::chrono::system_clock::now(), generatedId,
                            &tokenUpdates_, &lastVerifiedToken_);
  // The request has served its purpose; its body and token go now.
  stream.request = PushService::PushRequest();
  if (auto* refusal = std::get_if<PushService::Refusal>(&verdict)) {
    if (refusal->authenticated) authenticate(connection);
    respond(connection, stream, refusal->status, refusal->apnsId,
            PushService::refusalBody(*refusal));
    return;
  }
  authenticate(connection);
  auto& push = std::get<PushService::AcceptedPush>(verdict);
  const std::string apnsId = push.apnsId;
  std::optional<std::string> collapseId = push.collapseId;
  if (collapseId) {
    if (const auto earlier = collapsed_.find(*collapseId); earlier != collapsed_.end()) {
      push.replaces = earlier->second;
    }
  }
  if (onAccepted_(std::move(push))) {
    if (collapseId) {
      const auto [entry, added] = collapsed_.insert_or_assign(*collapseId, apnsId);
      if (added) collapseOrder_.push_back(entry->first);
      if (collapseOrder_.size() > kCollapseIdsRemembered) {
        collapsed_.erase(collapseOrder_.front());
        collapseOrder_.pop_front();
      }
    }
    respond(connection, stream, 200, apnsId, std::string());
  } else {
    respond(connection, stream, 429, apnsId,
            PushService::refusalBody(PushService::Refusal{429, kTooManyRequests, apnsId}));
  }
}
