// Records what one libcurl transfer did into the activity its task was made
// for: one transaction per request sent (each followed redirect is one), with
// what curl saw go out and come in, the moments of its phases and, at the
// end, the transport error in words. It learns all this without libcurl's
// verbose mode: the request from what the session asked curl to send, the
// answer from the session's header and body callbacks, the moments from
// curl's own timers. The session's callback thread owns the
// recorder and calls every method. A change of the phase the task waits for
// reaches the activity when the thread calls publishChanges (at the end of
// each pass over its transfers, and for the activity's own records before a
// completion of one of its tasks runs), as one copy
// of the record however many phases the pass went through. Two moments
// reach it at once: the task's start, and its request's going out (the
// server may act on it before the pass ends). The final record is handed
// over before the task's completion runs. Texts are cut at the
// record's caps as they arrive, so the work per byte is a bounded copy.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/URLRequest.h"
#include "platform/Foundation/URLSessionTaskMetrics.h"
#include "platform/Foundation/curl/CurlPeerCertificate.h"

class CurlTaskRecorder {
 public:
  using Transaction = URLSessionTaskTransactionMetrics;
  // The longest reason phrase a record keeps of a status line.
  static constexpr std::size_t kMaximumReasonBytes = 256;

  // A recorder for a task of `activity`, or null when the activity records
  // no more tasks.
  static std::unique_ptr<CurlTaskRecorder> make(const std::shared_ptr<Activity>& activity,
                                                const URLRequest& request);

  CurlTaskRecorder(std::shared_ptr<Activity> activity, std::size_t slot, const URLRequest& request);
  CurlTaskRecorder(const CurlTaskRecorder&) = delete;
  CurlTaskRecorder& operator=(const CurlTaskRecorder&) = delete;
  ~CurlTaskRecorder();

  // Hands each record of this thread's recorders whose phase changed since
  // its last copy to its activity, once. The session's callback thread calls
  // it before it waits, so that no one else waits on a record older than the
  // phase its task waits for.
  static void publishChanges();
  // The same for the records of `activity` only: before a completion of one
  // of its tasks runs, which may hand the activity's records on.
  static void publishChangesOf(const Activity& activity);

  // The task waits in the session for room to start.
  void waitingForRoom();
  // Has `easy` report to this recorder (which must outlive its use) and
  // starts the first transaction; `userAgent` is the one the session sends.
  bool attach(CURL* easy, std::string_view userAgent);
  // curl starts a TLS handshake on a new connection for the task.
  void handshakeStarting();
  // One line of an answer's head, as the session's header callback has it
  // (the status line, a field or the blank line that ends the head).
  void headerReceived(std::string_view line);
  // Keeps the certificate the peer presents on `context`'s handshakes, for
  // a record whose verification failed.
  void watchHandshake(SSL_CTX* context);
  // A piece of the reply's body, as handed to the program.
  void receivedBody(const char* bytes, std::size_t length);
  // The final record: `error` is why the task got no usable answer (none when
  // it was answered), `transport` curl's own code, `idleLimit` the interval a
  // timeout waited for. `easy` may be null when the transfer never started.
  // The record is handed to the activity, not copied: this is the
  // recorder's last call, and a second one does nothing.
  void finished(CURL* easy, std::optional<URLError> error, CURLcode transport,
                std::chrono::steady_clock::duration idleLimit);

 private:
  // curl's running totals: each followed request adds its own times.
  struct Totals {
    curl_off_t nameLookup = 0, connect = 0, tlsHandshake = 0, preTransfer = 0;
    long connects = 0;
  };

  // curl has a connection, new or reused, and is about to write the request.
  static int connected(void* recorder, char* remoteAddress, char* localAddress, int remotePort,
                       int localPort);
  // `localPort` is the connection's own port, which names it among the
  // process's connections.
  void requestSent(int localPort);
  // The body and the fields curl writes for the transaction's request, from
  // its method and URL (the effective ones): a GET or a HEAD sends no body.
  void recordRequest(Transaction& transaction);
  // Fills the current transaction's phases from what curl's totals grew by.
  void samplePhases(bool requestWasSent);
  // Marks the record for the thread's next publishChanges.
  void waitFor(const char* phase);
  // Hands the record to the activity now, in place of any change pending.
  void publishNow();
  // Takes the recorder out of the thread's unpublished ones.
  void forgetChanges();
  Transaction& current() { return metrics_.transactions.back(); }

  const std::shared_ptr<Activity> activity_;
  const std::size_t slot_;
  // What the session asked curl to send: the program's fields, and the body
  // (cut at the record's cap; none when curl sends none) with its length.
  Transaction::Headers fields_;
  std::optional<std::string> body_;
  std::size_t bodyLength_ = 0;
  bool bodyTruncated_ = false;
  std::string userAgent_;
  CURL* easy_ = nullptr;
  URLSessionTaskMetrics metrics_;
  Totals totals_;
  bool requestSent_ = false;
  // Listed among the thread's recorders with a change not yet published.
  bool unpublished_ = false;
  std::size_t responseHeaderBytes_ = 0;
  char errorText_[CURL_ERROR_SIZE] = {};
  // Made with the first TLS context watched.
  std::shared_ptr<CurlPeerCertificate> peerCertificate_;
};

// The transport error of a task in words, naming the step that failed, with
// libcurl's own reason where it gave one ("could not connect: Connection
// refused", "no data for 10 s").
std::string describeTransferError(URLError error, CURLcode transport, std::string_view curlReason,
                                  long systemError, std::chrono::steady_clock::duration idleLimit);
