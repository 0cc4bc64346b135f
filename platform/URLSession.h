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

#include "platform/OnceCallback.h"
#include "platform/TrustAnchors.h"
#include "platform/URL.h"

// What to send. Only "https" is ever spoken.
struct URLRequest {
  explicit URLRequest(URL url) : url(std::move(url)) {}

  // Adds or replaces one header field set by the program.
  void setValue(std::string value, const std::string& field);

  URL url;
  std::string httpMethod = "GET";
  std::vector<std::pair<std::string, std::string>> allHTTPHeaderFields;
  std::optional<std::string> httpBody;
  // The transfer fails when no data has moved for this long, in any phase.
  std::chrono::duration<double> timeoutInterval = std::chrono::seconds(60);
};

class URLResponse {
 public:
  virtual ~URLResponse() = default;
};

class HTTPURLResponse final : public URLResponse {
 public:
  explicit HTTPURLResponse(long statusCode) : statusCode_(statusCode) {}
  long statusCode() const { return statusCode_; }

 private:
  long statusCode_;
};

// Why a transfer ended without a response. Callers of this platform never
// need to look; it exists for diagnostics and tests of the session itself.
enum class URLError {
  cancelled,
  timedOut,
  badURL,
  cannotConnect,
  secureConnectionFailed,
  networkConnectionLost,
  responseTooLarge,
  unsupportedURL,
  tooManyRedirects,
  other,
};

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

struct URLSessionConfiguration {
  // PEM files whose certificates are trusted beside the system's trust store,
  // as if installed as root certificates: every certificate of every file.
  // They are trusted whether or not the system has a trust store at all.
  // Peer and host name are always verified.
  std::vector<std::string> additionalTrustAnchorFiles;
  // Where the system's trust store is looked for when the session starts;
  // SystemTrustLocations::standard() when absent. libcurl's own compiled-in
  // locations are never used.
  std::optional<SystemTrustLocations> systemTrustLocations = std::nullopt;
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

  // Ends the shared session if it was ever created: its running transfers
  // complete as cancelled, and once this returns none of its completions is
  // running or will run. A later shared() starts a new session. The runtime
  // calls it before the process exits, so that no completion outlives main.
  static void invalidateShared();

  // A session of its own, for a host or a test that must not share state.
  static std::unique_ptr<URLSession> make(URLSessionConfiguration configuration);

  // Makes `session` what shared() returns until called again with nullptr.
  // The caller keeps `session` alive for as long as it is installed.
  static void setSharedForTesting(URLSession* session);

  // A suspended transfer for `request`; nothing is sent before `resume`.
  virtual std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(
      URLRequest request, URLSessionDataTaskCompletion completion) = 0;
};
