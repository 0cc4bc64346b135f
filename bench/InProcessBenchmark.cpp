// The extension's own per-push steps, measured in one process: recognising a
// wake push, encoding the seen report, reading the server's reply and
// producing the banner text; then, for comparison, the host's own steps for
// the same push (reading its line, building the request, copying the content
// to rewrite it, writing the shown line). Run as bench/in-process-benchmark
// from its build directory, which holds the string table under Resources.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "RavelwickWake/NotificationService.h"
#include "RavelwickWake/Receipt.h"
#include "phone/PushOutcome.h"
#include "phone/PushPayload.h"
#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/URLSession.h"

namespace {

constexpr const char* kWakeLine =
    R"({"aps":{"alert":{"title":"Ravelwick","body":"Texts are waiting"},)"
    R"("mutable-content":1},"rvk":"wake","o":"https://127.0.0.1:8443",)"
    R"("d":"bench-device","r":"r1"})";

JSONValue wakePayload() { return JSONValue::parse(kWakeLine); }

void ReceiptFromUserInfo(benchmark::State& state) {
  const JSONValue payload = wakePayload();
  for (auto _ : state) {
    std::optional<Receipt> receipt = Receipt::fromUserInfo(payload);
    benchmark::DoNotOptimize(receipt);
  }
}
BENCHMARK(ReceiptFromUserInfo);

void ReceiptRequestBody(benchmark::State& state) {
  const std::optional<Receipt> receipt = Receipt::fromUserInfo(wakePayload());
  if (!receipt) {
    state.SkipWithError("the payload is not a wake push");
    return;
  }
  for (auto _ : state) {
    std::optional<std::string> body = receipt->requestBody();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(ReceiptRequestBody);

void ReceiptWaitingCount(benchmark::State& state) {
  const std::optional<std::string> data = std::string(R"({"waiting":3})");
  const HTTPURLResponse response(200);
  for (auto _ : state) {
    WaitingCount waiting = Receipt::waitingCount(data, &response);
    benchmark::DoNotOptimize(waiting);
  }
}
BENCHMARK(ReceiptWaitingCount);

// The banner for `state.range(0)` texts in the language of `locale`; the
// first call in each language also reads the string table and plural rules,
// later calls are what every further push costs.
void bannerText(benchmark::State& state, const char* locale) {
  setenv("LC_ALL", locale, 1);
  const std::int64_t waiting = state.range(0);
  if (NotificationService::body(waiting).empty()) {
    state.SkipWithError("no banner text");
    return;
  }
  for (auto _ : state) {
    std::string text = NotificationService::body(waiting);
    benchmark::DoNotOptimize(text);
  }
  unsetenv("LC_ALL");
}
void NotificationServiceBodyEnglish(benchmark::State& state) { bannerText(state, "en_US.UTF-8"); }
void NotificationServiceBodyPolish(benchmark::State& state) { bannerText(state, "pl_PL.UTF-8"); }
BENCHMARK(NotificationServiceBodyEnglish)->Arg(1)->Arg(3);
BENCHMARK(NotificationServiceBodyPolish)->Arg(1)->Arg(3)->Arg(5);

void HostParseLine(benchmark::State& state) {
  std::string reason;
  for (auto _ : state) {
    std::optional<JSONValue> payload = PushPayload::parse(kWakeLine, reason);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(HostParseLine);

void HostMakeRequest(benchmark::State& state) {
  const JSONValue payload = wakePayload();
  for (auto _ : state) {
    auto request = PushPayload::makeRequest(payload, "line-1");
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(HostMakeRequest);

void ContentMutableCopy(benchmark::State& state) {
  const auto request = PushPayload::makeRequest(wakePayload(), "line-1");
  for (auto _ : state) {
    auto copy = request->content()->mutableCopy();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(ContentMutableCopy);

void HostDescribeShown(benchmark::State& state) {
  const auto request = PushPayload::makeRequest(wakePayload(), "line-1");
  // The line the phone writes for a rewritten push: with its outcome.
  const PushOutcome::Outcome rewritten;
  for (auto _ : state) {
    std::string line =
        PushPayload::describeShown(PushPayload::Origin{1, {}}, "extension", *request->content(),
                                   rewritten, std::chrono::milliseconds(12));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(HostDescribeShown);

}  // namespace

BENCHMARK_MAIN();
