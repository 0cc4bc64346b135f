// A fault for the session's calls of libcurl's multi interface, armed and
// disarmed by the test while the session runs; safe from any thread.
// Header-only.
#pragma once

#include <curl/curl.h>

#include <atomic>

#include "platform/Foundation/curl/URLSessionTesting.h"

// Makes the session's calls of the multi interface fail while armed, and
// counts the calls made meanwhile.
class MultiFault {
 public:
  URLSessionMultiFault function() {
    return [this](URLSessionMultiCall call) {
      if (call != armedFor_.load()) return int(CURLM_OK);
      if (!persistent_.load() && fired_.load() > 0) return int(CURLM_OK);
      ++fired_;
      return failure_.load();
    };
  }
  void arm(URLSessionMultiCall call, int failure, bool persistent) {
    failure_ = failure;
    persistent_ = persistent;
    fired_ = 0;
    armedFor_ = call;
  }
  void disarm() { armedFor_ = kNone; }
  int fired() const { return fired_.load(); }

 private:
  static constexpr URLSessionMultiCall kNone = URLSessionMultiCall(-1);
  std::atomic<URLSessionMultiCall> armedFor_{kNone};
  std::atomic<int> failure_{CURLM_OK};
  std::atomic<bool> persistent_{false};
  std::atomic<int> fired_{0};
};
