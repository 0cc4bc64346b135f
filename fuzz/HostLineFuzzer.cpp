// One host input line becoming a request and, shown unchanged, an output
// line, exactly as the host handles it. The output must always be one line
// of JSON that reads back as an object carrying the push's user info.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "phone/host/PushOutcome.h"
#include "phone/host/PushPayload.h"
#include "platform/Foundation/JSONSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string reason;
  std::optional<JSONValue> payload = PushPayload::parse(line, reason);
  if (!payload) return 0;
  std::shared_ptr<const UNNotificationRequest> request =
      PushPayload::makeRequest(*payload, "line-1");
  (void)PushPayload::reachesServiceExtension(*payload);
  // The line the phone writes for a push it shows itself: with its outcome.
  PushOutcome::Observed observed;
  observed.shown = PushOutcome::Shown::atOnce;
  const std::string shown =
      PushPayload::describeShown(PushPayload::Origin{1, {}}, "host", *request->content(),
                                 PushOutcome::classify(observed), std::chrono::milliseconds(0));
  if (shown.find('\n') != std::string::npos) std::abort();
  std::optional<JSONValue> parsed =
      JSONSerialization::JSONObjectWithData(shown, PushPayload::kMaximumDepth + 2);
  if (!parsed || !parsed->is_object()) std::abort();
  if ((*parsed)["userInfo"] != *payload) std::abort();
  if ((*parsed)["rewritten"] != false || !(*parsed)["why"].is_object()) std::abort();
  return 0;
}
