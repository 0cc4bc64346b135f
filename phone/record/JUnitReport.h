// The run as a JUnit XML report, the format CI systems (Jenkins, GitLab and
// the others) show as tests: one test case per shown push, named by its line
// or apns-id and classed by its kind, with a failure (its type and message)
// for each push that fails, the push's time from reading to showing as the
// case's time, and the run's totals on the suite. The file is a complete
// report after every case (see DurableDocument) and has mode 0600; nothing of
// a case is kept once written. Used from one thread. A failed write is said
// at once on standard error and ends the writing; `failed` tells the phone's
// exit status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/record/DurableDocument.h"

class JUnitReport {
 public:
  struct Failure {
    std::string type;     // The outcome's code ("exchange-answered"), or "warning".
    std::string message;  // Its detail.
  };
  struct Case {
    std::string name;  // "line 3", "push 8d1f…"
    std::string kind;  // "wake", "ordinary"
    std::chrono::milliseconds time{0};
    std::optional<Failure> failure;
    std::vector<std::string> warnings;  // Written as the case's output.
  };

  using Clock = std::chrono::steady_clock;

  // Creates (or truncates) `path` with a report of no cases; nothing, with
  // `error` set, when the file cannot be written. The suite's time counts
  // from now on `clock`.
  static std::unique_ptr<JUnitReport> open(const std::string& path, std::string& error,
                                           std::function<Clock::time_point()> clock = Clock::now);

  JUnitReport(const JUnitReport&) = delete;
  JUnitReport& operator=(const JUnitReport&) = delete;

  // Writes the case and the totals with it.
  void add(const Case& testCase);

  bool failed() const { return document_->failed(); }

 private:
  JUnitReport(std::unique_ptr<DurableDocument> document, std::string path,
              std::function<Clock::time_point()> clock, std::string timestamp);

  const std::unique_ptr<DurableDocument> document_;
  const std::string path_;
  const std::function<Clock::time_point()> clock_;
  const Clock::time_point start_;
  const std::string timestamp_;
  std::size_t cases_ = 0;
  std::size_t failures_ = 0;
};
