// Which resumed transfers of a session are attached to its multi handle, and
// in which order the others follow: a bounded number at once, a bounded share
// of them to one origin, an origin's first connection opened by one transfer
// alone, and the oldest waiting transfer first. Owned by the session and used
// on its callback thread only; it keeps the waiting transfers alive and
// points at the attached ones, which the session keeps alive until it has
// detached them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Foundation/curl/CurlTransfer.h"

class CurlScheduler {
 public:
  // Starts the idle clock of `transfer` and queues it for attaching.
  void enqueue(std::shared_ptr<CurlTransfer> transfer);
  // Hands waiting transfers to `attach`, oldest first, while the session and
  // their origin have room; `attach` either attaches the transfer (and calls
  // attached) or finishes it. Then stops the idle clock of each transfer that
  // waits only because other origins hold the session's room, and runs the
  // clock of each that waits for its own origin.
  void attachWaiting(const std::function<void(CurlTransfer&)>& attach);
  // Counts `transfer`, just added to the multi handle, as attached.
  void attached(CurlTransfer& transfer);
  // Forgets `transfer`, attached until now, once removed from the multi
  // handle.
  void detached(CurlTransfer& transfer);
  // Lets the rest of an origin's transfers follow the one that opened its
  // connection, once that connection is established.
  void noteEstablishedConnections();

  // The transfers attached to the multi handle.
  const std::vector<CurlTransfer*>& attachedTransfers() const { return active_; }
  // Calls `visit` with each waiting transfer that has not finished.
  template <typename Visit>
  void forEachWaiting(Visit visit) const {
    for (const auto& [key, origin] : origins_) {
      for (const std::shared_ptr<CurlTransfer>& transfer : origin.waiting) {
        if (!transfer->finished_) visit(*transfer);
      }
    }
  }
  // Drops every waiting transfer; for a session whose every task has
  // finished.
  void clear() { origins_.clear(); }

 private:
  // The transfers of one origin, on the callback thread.
  struct Origin {
    // Resumed and not yet attached, in order; a finished one is skipped when
    // its turn comes.
    std::deque<std::shared_ptr<CurlTransfer>> waiting;
    std::size_t attached = 0;
    // The attached transfer that is opening the origin's first connection.
    // Until it has one, no other transfer to the origin is attached: a
    // second one then finds that connection and multiplexes on it (HTTP/2)
    // or opens its own (HTTP/1.1). libcurl's own wait for this (PIPEWAIT)
    // parks transfers in one queue for all origins, woken a few at a time,
    // so one origin that never finishes its handshake would hold up every
    // other origin's transfers queued behind its own.
    const CurlTransfer* opening = nullptr;
  };

  // The transfers attached to the multi handle, and every origin with a
  // transfer attached or waiting.
  std::vector<CurlTransfer*> active_;
  std::unordered_map<std::string, Origin> origins_;
  std::uint64_t nextSequence_ = 0;
};
