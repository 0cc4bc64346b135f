// What a run reports beyond its shown lines, for continuous integration: the
// gate (--strict) that fails the exit status when a wake push was not
// rewritten, or (--strict=warnings) when any push carries a warning, and the
// JUnit report (--junit). It sees each push as it is shown, with the line
// the phone writes for it, and keeps only counts and a bounded list of the
// pushes that failed. Used from the phone's loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/host/PushOutcome.h"
#include "phone/host/PushPayload.h"
#include "phone/record/JUnitReport.h"

class RunReport {
 public:
  enum class Gate {
    off,
    notRewritten,  // A wake push not rewritten fails the run.
    warnings,      // So does any push whose line carries "warnings".
  };
  // The exit status of a run that showed everything and failed the gate.
  static constexpr int kGateFailedStatus = 3;
  // The exit status of a run whose --har or --junit file stopped taking
  // writes (otherwise successful).
  static constexpr int kRecordFailedStatus = 1;
  // The pushes named in the gate's line; the others are counted.
  static constexpr std::size_t kNamedPushes = 20;

  // Opens `junitFile` unless empty; nothing, with `error` set, when it
  // cannot be written.
  static std::unique_ptr<RunReport> open(Gate gate, const std::string& junitFile,
                                         std::string& error);

  // Counts the push shown with `line` (its output line, without newline)
  // and writes its case.
  void shown(const PushPayload::Origin& origin, const PushOutcome::Outcome& outcome,
             std::chrono::milliseconds elapsed, std::string_view line);

  // The run's exit status from the host's: the host's when not 0; else
  // kRecordFailedStatus when `recordFailed` or the JUnit report failed;
  // else kGateFailedStatus when the gate failed; else 0. A failed gate is
  // said on standard error, with the pushes that failed it, whatever the
  // status.
  int exitStatus(int hostStatus, bool recordFailed) const;

  // "--strict: 2 of 5 pushes fail the gate: line 3 (exchange-answered),
  // push 8d1f… (warning)"; empty while none has.
  std::string gateSummary() const;

  // The reason a push fails: a wake push (one that reached an extension)
  // not rewritten, with its outcome's code and detail; with `warnings` set,
  // a push whose line names warnings. Nothing when it passes.
  static std::optional<JUnitReport::Failure> failure(const PushOutcome::Outcome& outcome,
                                                     const std::vector<std::string>& warnings,
                                                     bool failOnWarnings);
  // The texts of the line's top-level "warnings" array (an element that is
  // not a text is given as its JSON); empty when it has none.
  static std::vector<std::string> warningsOf(std::string_view line);

 private:
  RunReport(Gate gate, std::unique_ptr<JUnitReport> junit);

  const Gate gate_;
  const std::unique_ptr<JUnitReport> junit_;
  std::size_t shown_ = 0;
  std::size_t failed_ = 0;
  std::vector<std::string> named_;  // At most kNamedPushes.
};
