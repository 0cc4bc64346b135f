// Writes the exchanges the phone saw to a file as an HTTP Archive (HAR 1.2),
// the format browsers' developer tools import: one entry per request, a
// followed redirect an entry of its own, each tied to its shown push. Entries
// go out as they come and nothing of them is kept, so memory stays flat
// however many pushes pass. The file is a complete HAR after every write
// (see DurableDocument), with mode 0600. Used from one thread. A failed write
// is reported at once on standard error and ends the writing, never the
// phone; `failed` tells the phone's exit status. No credential or cookie is written (see
// ExchangeRedaction).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "phone/host/PushOutcome.h"
#include "phone/host/PushPayload.h"
#include "phone/record/DurableDocument.h"
#include "platform/Foundation/URLSessionTaskMetrics.h"

class HarWriter {
 public:
  // Creates (or truncates) `path` and writes an archive without entries;
  // nothing, with `error` set, when the file cannot be written.
  static std::unique_ptr<HarWriter> open(const std::string& path, std::string& error);

  HarWriter(const HarWriter&) = delete;
  HarWriter& operator=(const HarWriter&) = delete;

  // One entry per request of each task, marked with the push and its outcome.
  void write(const PushPayload::Origin& origin, PushOutcome::Code outcome,
             const std::vector<URLSessionTaskMetrics>& tasks);

  // True once a write has failed; the file holds the entries before it.
  bool failed() const { return document_->failed(); }

 private:
  HarWriter(std::unique_ptr<DurableDocument> document, std::string path);

  const std::unique_ptr<DurableDocument> document_;
  const std::string path_;
  bool first_ = true;
};
