// The extension's own per-push steps, measured in one process: recognising a
// wake push, encoding the seen report, reading the server's reply and
// producing the banner text; then, for comparison, the host's own steps for
// the same push (reading its line, building the request, copying the content
// to rewrite it, writing the shown line). Run as bench/in-process-benchmark
// from its build directory, which holds the string table under Resources.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "RavelwickWake/NotificationService.h"
#include "RavelwickWake/Receipt.h"
#include "phone/host/PushPayload.h"
#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/URLSession.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"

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
  for (auto _ : state) {
    std::string line = PushPayload::describeShown(1, "extension", *request->content());
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(HostDescribeShown);

// The delivery of a rewritten wake push with the record of its one exchange,
// as the extension writes it and the phone reads it back.
ExtensionConnection::Delivery recordedDelivery() {
  using Transaction = URLSessionTaskTransactionMetrics;
  auto content = std::static_pointer_cast<UNMutableNotificationContent>(
      PushPayload::makeRequest(wakePayload(), "line-1")->content()->mutableCopy());
  content->setBody("3 texts are waiting to go out. Tap if they don't send by themselves.");
  Transaction transaction;
  transaction.method = "POST";
  transaction.url = "https://127.0.0.1:8443/api/v1/wake/seen";
  transaction.requestHeaders = {{"Host", "127.0.0.1:8443"},
                                {"User-Agent", "RavelwickWake/1.0"},
                                {"Accept", "*/*"},
                                {"Content-Type", "application/json"},
                                {"Content-Length", "30"}};
  transaction.requestBody = R"({"d":"bench-device","r":"r1"})";
  transaction.protocol = "HTTP/1.1";
  transaction.remoteAddress = "127.0.0.1";
  transaction.remotePort = 8443;
  transaction.statusCode = 200;
  transaction.responseHeaders = {{"Server", "nginx"},
                                 {"Date", "Sat, 19 Dec 2026 07:00:00 GMT"},
                                 {"Content-Type", "application/json"},
                                 {"Content-Length", "13"},
                                 {"Connection", "keep-alive"}};
  transaction.responseBody = R"({"waiting":3})";
  transaction.responseBodyBytes = transaction.responseBody.size();
  const auto start = std::chrono::system_clock::now();
  transaction.fetchStart = start;
  transaction.domainLookupStart = start;
  transaction.domainLookupEnd = start + std::chrono::microseconds(10);
  transaction.connectStart = transaction.domainLookupEnd;
  transaction.connectEnd = start + std::chrono::microseconds(80);
  transaction.secureConnectionStart = transaction.connectEnd;
  transaction.secureConnectionEnd = start + std::chrono::microseconds(900);
  transaction.requestStart = start + std::chrono::microseconds(910);
  transaction.requestEnd = transaction.requestStart;
  transaction.responseStart = start + std::chrono::microseconds(1100);
  transaction.responseEnd = transaction.responseStart;
  URLSessionTaskMetrics task;
  task.transactions.push_back(std::move(transaction));
  task.completed = true;
  return {1, std::move(content), {std::move(task)}};
}

void DeliveryEncode(benchmark::State& state) {
  const ExtensionConnection::Delivery delivery = recordedDelivery();
  for (auto _ : state) {
    std::optional<std::string> message = ExtensionConnection::encode(delivery);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(DeliveryEncode);

void DeliveryDecode(benchmark::State& state) {
  const std::optional<std::string> message = ExtensionConnection::encode(recordedDelivery());
  if (!message) {
    state.SkipWithError("the delivery does not encode");
    return;
  }
  for (auto _ : state) {
    auto delivery = ExtensionConnection::decodeDelivery(*message);
    benchmark::DoNotOptimize(delivery);
  }
}
BENCHMARK(DeliveryDecode);

}  // namespace

BENCHMARK_MAIN();
