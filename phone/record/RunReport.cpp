/*
 * Decides, for each shown push, whether it fails the run, and turns the tally into the exit
 * status. `shown` reads the warnings back out of the push's output line, has `failure` judge them
 * with the outcome, and passes the one verdict to both the gate's counters and the JUnit case, so
 * the two cannot disagree. `exitStatus` reads those counters and the report's own failed state, so
 * it belongs after the last `shown`.
 */
#include "phone/record/RunReport.h"

#include <utility>

#include "phone/output/StandardError.h"
#include "platform/Foundation/JSONSerialization.h"

namespace {

constexpr std::string_view kWarningsMember = "warnings";

}  // namespace

std::unique_ptr<RunReport> RunReport::open(Gate gate, const std::string& junitFile,
                                           std::string& error) {
  std::unique_ptr<JUnitReport> junit;
  if (!junitFile.empty()) {
    junit = JUnitReport::open(junitFile, error);
    if (!junit) return nullptr;
  }
  return std::unique_ptr<RunReport>(new RunReport(gate, std::move(junit)));
}

RunReport::RunReport(Gate gate, std::unique_ptr<JUnitReport> junit)
    : gate_(gate), junit_(std::move(junit)) {}

std::vector<std::string> RunReport::warningsOf(std::string_view line) {
  // Most lines carry none: the member is looked for without building the
  // line's tree, and the tree is built only for a line that has the array.
  const std::optional<JSONMember> member = JSONSerialization::topLevelMember(line, kWarningsMember);
  // A "warnings" member that is not an array counts as no warnings at all, as does a line that
  // fails to parse below.
  if (!member || member->type != JSONMember::Type::array) return {};
  const std::optional<JSONValue> parsed = JSONSerialization::JSONObjectWithData(line);
  if (!parsed) return {};
  std::vector<std::string> texts;
  for (const JSONValue& warning : (*parsed)[std::string(kWarningsMember)]) {
    // The phone's own warnings are {"code","detail"}: said as "code: detail".
    if (warning.is_object() && warning.contains("code") && warning["code"].is_string() &&
        warning.contains("detail") && warning["detail"].is_string()) {
      texts.push_back(warning["code"].get<std::string>() + ": " +
                      warning["detail"].get<std::string>());
    } else {
      // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler
      // would throw from `dump`.
      texts.push_back(warning.is_string()
                          ? warning.get<std::string>()
                          : warning.dump(-1, ' ', false, JSONValue::error_handler_t::replace));
    }
  }
  return texts;
}

// The outcome is judged before the warnings, so a push that is not rewritten and also carries
// warnings fails under its outcome's code, not as "warning".
std::optional<JUnitReport::Failure> RunReport::failure(const PushOutcome::Outcome& outcome,
                                                       const std::vector<std::string>& warnings,
                                                       bool failOnWarnings) {
  // A wake push whose server answered that nothing waits is shown as sent
  // by the rule itself: the server did its part, so the gate passes it.
  if (!outcome.rewritten() && outcome.code != PushOutcome::Code::notForExtension &&
      outcome.code != PushOutcome::Code::noneWaiting) {
    return JUnitReport::Failure{std::string(PushOutcome::name(outcome.code)), outcome.detail};
  }
  if (failOnWarnings && !warnings.empty()) {
    std::string message;
    for (const std::string& warning : warnings) message += (message.empty() ? "" : "; ") + warning;
    return JUnitReport::Failure{"warning", std::move(message)};
  }
  return std::nullopt;
}

void RunReport::shown(const PushPayload::Origin& origin, const PushOutcome::Outcome& outcome,
                      std::chrono::milliseconds elapsed, std::string_view line) {
  ++shown_;
  // The push is counted first, so the total in `gateSummary` covers passing pushes too; with
  // neither gate nor report, the line is never parsed.
  if (gate_ == Gate::off && !junit_) return;
  const std::vector<std::string> warnings = warningsOf(line);
  const std::optional<JUnitReport::Failure> failed =
      failure(outcome, warnings, gate_ == Gate::warnings);
  // With the gate off, a push that was not rewritten is still a failure in the JUnit report but
  // leaves `failed_` at 0, so the exit status does not change.
  if (failed && gate_ != Gate::off) {
    ++failed_;
    if (named_.size() < kNamedPushes)
      named_.push_back(PushPayload::originName(origin) + " (" + failed->type + ")");
  }
  if (junit_) {
    JUnitReport::Case testCase;
    testCase.name = PushPayload::originName(origin);
    testCase.kind = outcome.code == PushOutcome::Code::notForExtension ? "ordinary" : "wake";
    testCase.time = elapsed;
    testCase.failure = failed;
    testCase.warnings = warnings;
    junit_->add(testCase);
  }
}

std::string RunReport::gateSummary() const {
  if (failed_ == 0) return {};
  std::string text = std::string(gate_ == Gate::warnings ? "--strict=warnings: " : "--strict: ") +
                     std::to_string(failed_) + " of " + std::to_string(shown_) +
                     (shown_ == 1 ? " push fails" : " pushes fail") + " the gate: ";
  for (std::size_t index = 0; index < named_.size(); ++index) {
    text += (index == 0 ? "" : ", ") + named_[index];
  }
  // With 23 failed pushes, 20 are named and the text ends in " and 3 more".
  if (failed_ > named_.size()) text += " and " + std::to_string(failed_ - named_.size()) + " more";
  return text;
}

int RunReport::exitStatus(int hostStatus, bool recordFailed) const {
  // The pushes that fail the gate are named however the run ended.
  if (failed_ > 0) stderrPrintf("RavelwickWake: %s\n", gateSummary().c_str());
  if (hostStatus != 0) return hostStatus;
  // A failed record outranks a failed gate: with two pushes failing the gate and a JUnit write
  // failed, the gate's line is printed but the status is 1, not 3.
  if (recordFailed || (junit_ && junit_->failed())) return kRecordFailedStatus;
  return failed_ > 0 ? kGateFailedStatus : 0;
}
