#include "platform/Foundation/curl/CurlScheduler.h"

#include <algorithm>
#include <chrono>

#include <curl/curl.h>

#include "platform/Foundation/URLSessionConfiguration.h"
#include "platform/Foundation/curl/CurlRequest.h"

namespace {

// Transfers attached to the multi handle at once; later ones wait in the
// session. libcurl walks its list of transfers waiting for a connection on
// every removal, so a burst of thousands attached at once makes every
// completion cost as much as the whole burst. One HTTP/2 connection carries
// this many streams (servers commonly allow 100 to 128), so nothing is lost by
// waiting here instead.
constexpr std::size_t kMaximumAttachedTransfers = 128;
// Transfers to one origin (host and port) attached at once. A quarter of the
// session's room: an origin that accepts and then trickles or stalls holds at
// most this many slots, and the other origins' transfers still start.
constexpr std::size_t kMaximumAttachedTransfersPerOrigin =
    URLSessionConfiguration::kMaximumTasksPerOrigin;
static_assert(kMaximumAttachedTransfersPerOrigin * 4 == kMaximumAttachedTransfers);

}  // namespace

void CurlScheduler::enqueue(std::shared_ptr<CurlTransfer> transfer) {
  if (transfer->finished_) return;
  transfer->idleLimit_ = idleLimitFor(transfer->request_);
  // Waiting, connect and TLS handshake report no bytes: until the first byte
  // moves the idle time counts from the start of the transfer.
  transfer->noteActivity();
  transfer->origin_ = originKey(transfer->request_.url);
  transfer->sequence_ = nextSequence_++;
  if (transfer->recorder_) transfer->recorder_->waitingForRoom();
  Origin& origin = origins_[transfer->origin_];
  origin.waiting.push_back(std::move(transfer));
}

void CurlScheduler::attachWaiting(const std::function<void(CurlTransfer&)>& attach) {
  auto dropFinished = [](Origin& origin) {
    while (!origin.waiting.empty() && origin.waiting.front()->finished_) origin.waiting.pop_front();
  };
  auto hasRoom = [](const Origin& origin) {
    return !origin.opening && origin.attached < kMaximumAttachedTransfersPerOrigin;
  };
  const auto now = std::chrono::steady_clock::now();
  while (active_.size() < kMaximumAttachedTransfers) {
    Origin* next = nullptr;
    for (auto& [key, origin] : origins_) {
      dropFinished(origin);
      if (origin.waiting.empty() || !hasRoom(origin)) continue;
      if (!next || origin.waiting.front()->sequence_ < next->waiting.front()->sequence_) {
        next = &origin;
      }
    }
    if (!next) break;
    std::shared_ptr<CurlTransfer> transfer = std::move(next->waiting.front());
    next->waiting.pop_front();
    transfer->runIdleClock(now);
    attach(*transfer);
  }

  const bool sessionFull = active_.size() >= kMaximumAttachedTransfers;
  for (auto entry = origins_.begin(); entry != origins_.end();) {
    Origin& origin = entry->second;
    dropFinished(origin);
    if (origin.waiting.empty() && origin.attached == 0) {
      entry = origins_.erase(entry);
      continue;
    }
    // The first `room` waiting transfers would be attached now but for the
    // other origins; the rest wait for this origin's own transfers.
    std::size_t room =
        hasRoom(origin) && sessionFull ? kMaximumAttachedTransfersPerOrigin - origin.attached : 0;
    for (const std::shared_ptr<CurlTransfer>& transfer : origin.waiting) {
      if (transfer->finished_) continue;
      if (room > 0) {
        transfer->holdIdleClock(now);
        --room;
      } else {
        transfer->runIdleClock(now);
      }
    }
    ++entry;
  }
}

void CurlScheduler::attached(CurlTransfer& transfer) {
  transfer.attached_ = true;
  active_.push_back(&transfer);
  Origin& origin = origins_[transfer.origin_];
  if (origin.attached++ == 0) origin.opening = &transfer;
}

void CurlScheduler::detached(CurlTransfer& transfer) {
  transfer.attached_ = false;
  std::erase(active_, &transfer);
  auto origin = origins_.find(transfer.origin_);
  if (origin != origins_.end()) {
    --origin->second.attached;
    if (origin->second.opening == &transfer) origin->second.opening = nullptr;
  }
}

void CurlScheduler::noteEstablishedConnections() {
  for (auto& [key, origin] : origins_) {
    if (!origin.opening) continue;
    // Set once the transfer is about to send its request, on a connection
    // of its own or a reused one; libcurl counts it as at least 1 us.
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(origin.opening->easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer) ==
            CURLE_OK &&
        pretransfer > 0) {
      origin.opening = nullptr;
    }
  }
}
