// Writes the exchanges the phone saw to a file as an HTTP Archive (HAR 1.2),
// the format browsers' developer tools import: one entry per request, a
// followed redirect an entry of its own, each tied to its shown push. Entries
// go out as they come and nothing of them is kept, so memory stays flat
// however many pushes pass. Used from one thread. The file is a complete HAR
// once `close` has run; the destructor closes. A failed write is reported
// once on standard error and ends the writing, never the phone. No
// credential or cookie is written (see ExchangeRedaction).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "phone/PushOutcome.h"
#include "phone/PushPayload.h"
#include "platform/Foundation/URLSessionTaskMetrics.h"

class HarWriter {
 public:
  // Creates (or truncates) `path` and writes the archive's opening; nothing,
  // with `error` set, when the file cannot be written.
  static std::unique_ptr<HarWriter> open(const std::string& path, std::string& error);
  ~HarWriter();

  HarWriter(const HarWriter&) = delete;
  HarWriter& operator=(const HarWriter&) = delete;

  // One entry per request of each task, marked with the push and its outcome.
  void write(const PushPayload::Origin& origin, PushOutcome::Code outcome,
             const std::vector<URLSessionTaskMetrics>& tasks);

  // Writes the archive's closing and closes the file. Idempotent.
  void close();

 private:
  HarWriter(std::FILE* file, std::string path);
  void put(const std::string& text);

  std::FILE* file_;
  const std::string path_;
  bool first_ = true;
  bool failed_ = false;
};
