// The platform's HTTP client. A session owns every transfer it runs; a
// transfer's completion runs exactly once, on the session's own callback
// thread, whether the transfer succeeds, fails, times out or is cancelled,
// and the transfer keeps its completion alive until then. `resume` and
// `cancel` are safe from any thread, including from inside a completion.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Foundation/OnceCallback.h"
#include "platform/Foundation/URLRequest.h"
#include "platform/Foundation/URLSessionConfiguration.h"

// `data` and `response` are set together when the server answered (data may
// be empty); `error` is set when it did not, and then the other two are empty.
using URLSessionDataTaskCompletion =
    OnceCallback<void(std::optional<std::string> data, std::shared_ptr<const URLResponse> response,
                      std::optional<URLError> error)>;

class URLSessionDataTask {
 public:
  virtual ~URLSessionDataTask() = default;

  // Starts the transfer. Calling it again, or after `cancel`, does nothing.
  virtual void resume() = 0;

  // Ends a transfer that has not completed: its completion then runs with
  // URLError::cancelled and no response. After completion this does nothing.
  virtual void cancel() = 0;
};

class URLSession {
 public:
  virtual ~URLSession() = default;

  // The process-wide session, created on first use with the configuration
  // given to configureShared (or the default one) and alive until exit.
  static URLSession& shared();

  // Sets the configuration of the shared session. Effective only before the
  // first call of shared(); returns false (and changes nothing) after it.
  static bool configureShared(URLSessionConfiguration configuration);

  // Does now, before the shared session exists, part of what it would do on
  // its first connection with the configuration given so far: `libraries`,
  // libcurl's and the TLS library's global set-up and the trust store read
  // (the system's and the configuration's roots); `firstHandshake`, the TLS
  // library's first-use costs paid, and the code a first request runs once
  // besides (its User-Agent's version text, the parse of its URL) run
  // once. Neither starts a thread, so a process may fork after them: each
  // child finds that work done. `sessionAhead`, for a process that will not
  // fork and has time before its first request: the shared session made
  // now, its callback thread paying `firstHandshake`'s costs on itself (the
  // TLS library keeps part of them per thread: its random generators, its
  // error state) before it takes any work; a request made meanwhile waits
  // for it. False, doing nothing, once the shared session exists.
  enum class Preparation { libraries, firstHandshake, sessionAhead };
  static bool prepareShared(Preparation part);

  // A session of its own, for a host or a test that must not share state.
  static std::unique_ptr<URLSession> make(URLSessionConfiguration configuration);

  // Makes `session` what shared() returns until called again with nullptr.
  // The caller keeps `session` alive for as long as it is installed.
  static void setSharedForTesting(URLSession* session);

  // A suspended transfer for `request`; nothing is sent before `resume`.
  virtual std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(
      URLRequest request, URLSessionDataTaskCompletion completion) = 0;
};
