// A seam for tests of the session itself: a session whose own calls of
// libcurl's multi interface can be made to fail. The fault function runs on
// the session's callback thread, once before each such call returns, and
// must not call back into the session; a session made here is otherwise an
// ordinary one.
#pragma once

#include <functional>
#include <memory>

#include "platform/Foundation/URLSession.h"

// The multi-interface calls a fault can replace.
enum class URLSessionMultiCall {
  perform,
  poll,
};

// The CURLMcode to report in place of the call's own result, or 0 (CURLM_OK)
// to report what the call returned.
using URLSessionMultiFault = std::function<int(URLSessionMultiCall call)>;

std::unique_ptr<URLSession> makeURLSessionWithMultiFaultForTesting(
    URLSessionConfiguration configuration, URLSessionMultiFault fault);
