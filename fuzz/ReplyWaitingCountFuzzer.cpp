// A reply body becoming a waiting count. Each input is read twice: whole, as
// the body of a 200 reply, and with its first two bytes taken as the status
// code (100 + a value below 500) and the rest as the body. Any status other
// than 200 must give nothing. The phone's reading of the same 200 body must
// agree with the extension's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RavelwickWake/Receipt.h"
#include "phone/host/ReplyShape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const HTTPURLResponse ok(200);
  const WaitingCount count = Receipt::waitingCount(body, &ok);
  (void)Receipt::waitingCount(std::nullopt, &ok);

  // The phone's account of a 200 answer finds the count exactly when the
  // extension does, and says why when there is none.
  if (size <= URLSessionTaskTransactionMetrics::kMaximumBodyBytes) {
    URLSessionTaskTransactionMetrics answer;
    answer.statusCode = 200;
    answer.responseBody = body;
    answer.responseBodyBytes = size;
    const ReplyShape::Reading reading = ReplyShape::read(answer);
    if (reading.count != count) std::abort();
    if (!reading.count && reading.fault.empty()) std::abort();
  }

  if (size < 2) return 0;
  const long statusCode = 100 + ((long(data[0]) << 8) | data[1]) % 500;
  const HTTPURLResponse response(statusCode);
  const WaitingCount waiting = Receipt::waitingCount(body.substr(2), &response);
  if (statusCode != 200 && waiting) std::abort();
  return 0;
}
