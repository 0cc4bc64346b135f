// One provider request judged by the push-service rules. The input is text:
// the method on the first line, the :path on the second, then header fields
// as "name: value" lines up to an empty line, then the body. A field value
// "$TOKEN" stands for a provider token that verifies, so that the rules past
// authentication are reached too. Every verdict must be self-consistent: a
// refusal carries a documented status and a reason, an accepted push a UUID,
// a known push type, a priority of 10, 5 or 1 and an object payload that
// fits the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "phone/PushService/PushRequest.h"
#include "tests/phone/PushService/TestProviderKey.h"

namespace {

constexpr std::int64_t kIssuedAt = 1'700'000'000;

struct Fixture {
  TestProviderKey key;
  std::string token = key.token("ABC123DEFG", "DEF123GHIJ", kIssuedAt);
  PushService::DeviceIdentity device{
      "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592", "com.example.ravelwick",
      *ProviderKey::fromPEMFile(key.publicKeyFile()), "ABC123DEFG", "DEF123GHIJ"};
};

std::string_view takeLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PushService::PushRequest request;
  request.method = std::string(takeLine(text));
  request.path = std::string(takeLine(text));
  while (!text.empty()) {
    const std::string_view line = takeLine(text);
    if (line.empty()) break;
    const std::size_t colon = line.find(": ");
    std::string name(line.substr(0, colon));
    std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 2));
    if (value == "$TOKEN") value = "bearer " + fixture->token;
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  request.body = std::string(text);

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kIssuedAt + 10));
  const PushService::Verdict verdict =
      PushService::evaluate(request, fixture->device, now, "00000000-0000-4000-8000-000000000000");
  if (const auto* refusal = std::get_if<PushService::Refusal>(&verdict)) {
    const int status = refusal->status;
    if (status != 400 && status != 403 && status != 404 && status != 405 && status != 413) {
      std::abort();
    }
    if (refusal->reason.empty() || !PushService::isUUID(refusal->apnsId)) std::abort();
    return 0;
  }
  const auto& push = std::get<PushService::AcceptedPush>(verdict);
  if (!PushService::isUUID(push.apnsId)) std::abort();
  if (PushService::pushTypeName(push.pushType).empty()) std::abort();
  if (push.priority != 10 && push.priority != 5 && push.priority != 1) std::abort();
  if (!push.payload.is_object() || request.body.size() > PushService::kMaximumVoIPPayloadSize) {
    std::abort();
  }
  if (push.collapseId && push.collapseId->size() > PushService::kMaximumCollapseIdSize) {
    std::abort();
  }
  if (!PushService::describeDelivery(push).is_object()) std::abort();
  return 0;
}
