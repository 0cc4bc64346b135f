// Drives the phone through its push-service endpoint as a wake server's push
// client would, and times each push from the request going out on an open
// connection to the push's shown line on the phone's standard output.
//
//   bench-apns-driver latency|idle N ORIGIN CAFILE TOKENFILE DEVICE TOPIC -- PHONE...
//       Starts PHONE (which must take pushes with --apns on 127.0.0.1 port
//       0, with DEVICE as its device token and TOPIC as its topic), learns
//       its port from its standard error, and opens one HTTP/2 connection to
//       it (TLS verified against CAFILE) with one unrecorded push. Then sends
//       N wake pushes reporting to ORIGIN, one at a time, each with an
//       apns-id of its own and the provider token in TOKENFILE (read once,
//       never written anywhere), and waits for each one's 200 and its shown
//       line, matched by that apns-id. `idle` first waits, before each push,
//       until the phone runs no extension process (PHONE should pass
//       --extension-idle 0), so that every push is a cold one. Prints the
//       same five figures as bench-driver's `latency`: mean, p50 and p99
//       microseconds per push, the launcher's peak private footprint and the
//       extension's median peak during one push (KiB).
//
// Every push must be accepted over the one connection and shown once,
// rewritten by the extension; anything else fails (exit 1). The phone is
// sent SIGTERM at the end, and gets it too when this program ends any other
// way.
#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/OneAtATime.h"
#include "bench/Processes.h"
#include "bench/ShownLines.h"

namespace {

using namespace bench;

// The port in the phone's "taking pushes on 127.0.0.1 port N" line; fails
// when the phone ends or says nothing of the kind within 10 s.
unsigned readEndpointPort(int errors) {
  constexpr std::string_view kTaking = "RavelwickWake: taking pushes on 127.0.0.1 port ";
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd readable{errors, POLLIN, 0};
    if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) == 0) {
      fail("the phone did not say which port it takes pushes on");
    }
    char byte = 0;
    const ssize_t got = read(errors, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail("the phone ended before taking pushes: " + line);
    if (byte != '\n') {
      if (line.size() < 4096) line.push_back(byte);
      continue;
    }
    if (line.compare(0, kTaking.size(), kTaking) == 0) {
      return static_cast<unsigned>(std::strtoul(line.c_str() + kTaking.size(), nullptr, 10));
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    line.clear();
  }
}

// An apns-id of its own for push `index`.
std::string apnsIdFor(std::size_t index) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zX", index);
  return text;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One push client: a libcurl multi handle on this thread, HTTP/2 over TLS,
// at most one connection to the phone, a fresh easy handle per push.
class PushClient {
 public:
  PushClient(std::string url, std::string caFile, const std::string& token,
             const std::string& topic)
      : url_(std::move(url)), caFile_(std::move(caFile)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    headers_ = curl_slist_append(headers_, ("authorization: bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, ("apns-topic: " + topic).c_str());
    headers_ = curl_slist_append(headers_, "apns-push-type: alert");
    headers_ = curl_slist_append(headers_, "apns-priority: 10");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~PushClient() {
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
    curl_global_cleanup();
  }
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  // Sends `payload` as push `apnsId` and returns once it is answered 200
  // with that apns-id over HTTP/2; `reused` says the connection must be the
  // one already open. Fails otherwise, or after 30 s without an answer.
  void send(const std::string& payload, const std::string& apnsId, bool reused) {
    CURL* easy = curl_easy_init();
    const std::string idHeader = "apns-id: " + apnsId;
    curl_slist* headers = curl_slist_append(nullptr, idHeader.c_str());
    for (curl_slist* each = headers_; each != nullptr; each = each->next) {
      headers = curl_slist_append(headers, each->data);
    }
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_multi_add_handle(multi_, easy);

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    CURLMsg* done = nullptr;
    while (done == nullptr) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) done = message;
      }
      if (done != nullptr) break;
      if (Clock::now() > deadline) fail("push " + apnsId + " got no answer in 30 s");
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    long status = 0, version = 0, connects = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_header* answeredId = nullptr;
    const bool idEchoed =
        curl_easy_header(easy, "apns-id", 0, CURLH_HEADER, -1, &answeredId) == CURLHE_OK &&
        answeredId->value == apnsId;
    if (done->data.result != CURLE_OK || status != 200 || version != CURL_HTTP_VERSION_2 ||
        !idEchoed) {
      fail("push " + apnsId + " was not accepted over HTTP/2 (curl " +
           std::to_string(done->data.result) + ": " + curl_easy_strerror(done->data.result) +
           ", status " + std::to_string(status) + ")");
    }
    if (reused && connects != 0) fail("push " + apnsId + " needed a new connection");
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

 private:
  const std::string url_;
  const std::string caFile_;
  CURLM* multi_;
  curl_slist* headers_ = nullptr;  // Those every push carries.
};

// After the timed pushes, this many more with the footprints sampled.
constexpr std::size_t kSampledPushes = 5;

int drive(int argc, char** argv, bool idle) {
  int separator = 0;
  for (int index = 1; index < argc && separator == 0; ++index) {
    if (std::string_view(argv[index]) == "--") separator = index;
  }
  if (separator != 8 || separator + 1 >= argc) {
    fail(
        "usage: bench-apns-driver latency|idle N ORIGIN CAFILE TOKENFILE DEVICE TOPIC -- PHONE...");
  }
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const std::string origin = argv[3];
  const std::string caFile = argv[4];
  std::string token;
  {
    std::ifstream tokenFile(argv[5]);
    if (!std::getline(tokenFile, token) || token.empty()) {
      fail(std::string("no provider token in ") + argv[5]);
    }
  }
  const std::string device = argv[6];
  const std::string topic = argv[7];

  const Child phone = spawn(std::vector<std::string>(argv + separator + 1, argv + argc),
                            {.pipeStderr = true, .dieWithUs = true});
  close(phone.input);  // The phone takes nothing on standard input here.
  const unsigned port = readEndpointPort(phone.errors);
  // The rest of the phone's standard error, as it comes.
  std::thread([errors = phone.errors] {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(errors, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      writeAll(2, std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }).detach();

  ShownLines output(phone.output);
  PushClient client("https://127.0.0.1:" + std::to_string(port) + "/3/device/" + device, caFile,
                    token, topic);
  const OneAtATime plan{count, kSampledPushes, idle};
  timeOneAtATime(phone.pid, plan, [&](std::size_t index) {
    const std::string apnsId = apnsIdFor(index);
    client.send(wakePush(origin, index), apnsId, /*reused=*/index > 0);
    output.awaitMore();
    if (output.last().compare(0, 11 + apnsId.size(), R"({"apnsId":")" + apnsId) != 0) {
      fail("push " + apnsId + " was not the one shown: " + output.last());
    }
  });
  kill(phone.pid, SIGTERM);
  reap(phone.pid, "the phone", 128 + SIGTERM);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "latency" || mode == "idle") return drive(argc, argv, mode == "idle");
  std::fputs(
      "usage: bench-apns-driver latency|idle N ORIGIN CAFILE TOKENFILE DEVICE TOPIC -- "
      "PHONE...\n",
      stderr);
  return 2;
}
