// A push payload becoming a Receipt, through the path the host takes: the
// payload line is parsed, turned into a notification request, and the
// request's user info is read as a wake payload. Whatever the bytes, this
// must neither crash nor leak, a receipt that comes out must keep the rules
// it promises, and the phone's account of the wake members must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "RavelwickWake/Receipt.h"
#include "phone/host/PushPayload.h"
#include "phone/host/WakeMembers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string reason;
  std::optional<JSONValue> payload = PushPayload::parse(line, reason);
  if (!payload) {
    if (reason.empty()) std::abort();  // A refusal always says why.
    return 0;
  }
  std::shared_ptr<const UNNotificationRequest> request = PushPayload::makeRequest(*payload, "fuzz");
  std::optional<Receipt> receipt = Receipt::fromUserInfo(request->content()->userInfo());
  // The phone names a fault in the wake members exactly when the extension
  // makes no receipt.
  const std::vector<std::string> faults = WakeMembers::faults(request->content()->userInfo());
  if (faults.empty() != receipt.has_value()) std::abort();
  for (const std::string& fault : faults) {
    if (fault.empty()) std::abort();
  }
  (void)WakeMembers::originCautions(request->content()->userInfo());
  if (!receipt) return 0;
  if (receipt->device().empty() || receipt->id().empty()) std::abort();
  if (receipt->url().scheme() != "https") std::abort();
  const std::string& address = receipt->url().absoluteString();
  if (address.size() < std::strlen(Receipt::kSeenPath) ||
      address.compare(address.size() - std::strlen(Receipt::kSeenPath), std::string::npos,
                      Receipt::kSeenPath) != 0) {
    std::abort();
  }
  // The report body always encodes: every text came through the JSON reader.
  if (!receipt->requestBody()) std::abort();
  return 0;
}
