// The floor under the phone's steady CPU per push: bare libcurl behind the
// same relay of processes as the phone's, and nothing else of the phone.
// This process (A, in the phone's place) reads wake pushes, one a line, on
// standard input, and sends each as one message over a SOCK_SEQPACKET socket
// pair to its child (B, in the extension's place), which POSTs it through
// one libcurl multi handle as curl-multi-peer does (HTTP/2 over TLS, the
// connection reused, a fresh easy handle per request, at most 4
// connections) and sends one message back per answer; A then writes a shown
// line as the phone's, {"line":N,"via":"extension","body":"3 texts are
// waiting"}, which bench-driver checks as it checks the phone's.
//
//   relay-floor URL CAFILE [--json]
//
// Without --json a message carries only the push's number (and back, the
// number and the server's body), so the figure is the relay's alone: a line
// read and one written, a message each way, the wake-ups of two processes.
// With --json each side encodes and decodes its messages with nlohmann-json
// as ours do, at the sizes of ours: the push parsed and sent within a
// message of about 300 bytes, and an answer of about 1.3 KiB (the rewritten
// content and a record of the exchange) parsed back.
//
// Each process is one thread: A polls its input and the socket, B sleeps in
// curl_multi_poll with the socket as an extra descriptor. The caller bounds
// the pushes in flight (bench-driver steady does). A ends once its input has
// ended and every push has been answered, after B; exits 1 if anything fails
// (a request, the socket, B).
#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bench/Processes.h"

namespace {

using nlohmann::json;

constexpr char kBody[] = R"({"d":"bench-device","r":"r1"})";
// Larger than any message either side sends.
constexpr std::size_t kMessageBuffer = 64 * 1024;
constexpr std::size_t kInputBuffer = 64 * 1024;
constexpr std::size_t kNumberSize = sizeof(std::uint64_t);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "relay-floor: %s\n", what);
  std::exit(1);
}

// The same for a failed system call, with its errno.
[[noreturn]] void failCall(const char* what) {
  std::fprintf(stderr, "relay-floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void sendMessage(int socket, std::string_view message) {
  for (;;) {
    const ssize_t sent = send(socket, message.data(), message.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent != static_cast<ssize_t>(message.size())) failCall("cannot send a message");
    return;
  }
}

std::string numberBytes(std::uint64_t number) {
  std::string bytes(kNumberSize, '\0');
  std::memcpy(bytes.data(), &number, kNumberSize);
  return bytes;
}

std::uint64_t numberFrom(std::string_view message) {
  if (message.size() < kNumberSize) fail("a message too short for its number");
  std::uint64_t number = 0;
  std::memcpy(&number, message.data(), kNumberSize);
  return number;
}

// The banner the phone shows for the server's {"waiting":N}.
std::string bannerFor(long waiting) { return std::to_string(waiting) + " texts are waiting"; }

// --- B: libcurl behind the socket ---------------------------------------------

struct Transfer {
  std::uint64_t number = 0;
  json userInfo;  // With --json: the push as B decoded it.
  std::string answer;
};

std::size_t keep(char* data, std::size_t size, std::size_t count, void* transfer) {
  static_cast<Transfer*>(transfer)->answer.append(data, size * count);
  return size * count;
}

// The answer to push `transfer` as the extension sends one: the rewritten
// content and a record of the exchange, the size of ours.
std::string encodeAnswer(const Transfer& transfer, CURL* easy, const char* url) {
  const json reply = json::parse(transfer.answer);
  // Times in whole microseconds, as the extension's record keeps them.
  curl_off_t total = 0, connect = 0, start = 0;
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &start);
  const auto header = [](const char* name, const char* value) {
    return json{{"name", name}, {"value", value}};
  };
  json answer = {
      {"kind", "delivery"},
      {"push", transfer.number},
      {"content",
       {{"title", "Ravelwick"},
        {"body", bannerFor(reply.at("waiting").get<long>())},
        {"userInfo", transfer.userInfo}}},
      {"record",
       {{"startedDateTime", "2026-01-01T00:00:00.000Z"},
        {"time", total},
        {"request",
         {{"method", "POST"},
          {"url", url},
          {"httpVersion", "HTTP/2"},
          {"headers",
           {header("content-type", "application/json"), header("accept", "*/*"),
            header("user-agent", "RavelwickWake/1.0 CFNetwork/1.0 Darwin/1.0"),
            header("content-length", "30")}},
          {"queryString", json::array()},
          {"cookies", json::array()},
          {"headersSize", -1},
          {"bodySize", 30},
          {"postData", {{"mimeType", "application/json"}, {"text", kBody}}}}},
        {"response",
         {{"status", 200},
          {"statusText", ""},
          {"httpVersion", "HTTP/2"},
          {"headers",
           {header("server", "nginx/1.22.1"), header("date", "Thu, 01 Jan 2026 00:00:00 GMT"),
            header("content-type", "application/json"), header("content-length", "13")}},
          {"cookies", json::array()},
          {"redirectURL", ""},
          {"headersSize", -1},
          {"bodySize", transfer.answer.size()},
          {"content", {{"size", transfer.answer.size()}, {"text", transfer.answer}}}}},
        {"cache", json::object()},
        {"timings",
         {{"blocked", 0},
          {"dns", 0},
          {"connect", connect},
          {"send", 0},
          {"wait", start - connect},
          {"receive", total - start}}},
        {"serverIPAddress", "127.0.0.1"},
        {"connection", "0"}}}};
  return answer.dump();
}

int serveRequests(int socket, const char* url, const char* caFile, bool encoded) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("libcurl did not start");
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) fail("no multi handle");
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 4L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");

  const auto start = [&](std::string_view message) {
    auto transfer = std::make_unique<Transfer>();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) fail("no easy handle");
    if (encoded) {
      const json push = json::parse(message);
      transfer->number = push.at("push").get<std::uint64_t>();
      transfer->userInfo = push.at("userInfo");
      const json body = {{"d", transfer->userInfo.at("d")}, {"r", transfer->userInfo.at("r")}};
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.dump().c_str());
    } else {
      transfer->number = numberFrom(message);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
    }
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) fail("cannot add a request");
    transfer.release();  // Owned by its easy handle until it finishes.
  };

  auto buffer = std::make_unique<char[]>(kMessageBuffer);
  bool inputEnded = false;
  int running = 0;
  for (;;) {
    curl_waitfd extra{socket, CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(multi, &extra, 1, 1000, nullptr) != CURLM_OK) fail("curl_multi_poll");
    while (!inputEnded && (extra.revents & CURL_WAIT_POLLIN)) {
      const ssize_t got = recv(socket, buffer.get(), kMessageBuffer, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0) failCall("cannot receive a push");
      if (got == 0) {
        inputEnded = true;
        break;
      }
      start(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    }
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      Transfer* raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
      const std::unique_ptr<Transfer> transfer(raw);
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (message->data.result != CURLE_OK || status != 200) {
        std::fprintf(stderr, "relay-floor: request failed (%d, status %ld)\n",
                     int(message->data.result), status);
        std::exit(1);
      }
      sendMessage(socket, encoded ? encodeAnswer(*transfer, easy, url)
                                  : numberBytes(transfer->number) + transfer->answer);
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (inputEnded && running == 0) break;
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  return 0;
}

// --- A: the pushes' lines to and from the socket ---------------------------------

std::string encodePush(std::uint64_t number, std::string_view line) {
  const json message = {{"kind", "push"},
                        {"push", number},
                        {"userInfo", json::parse(line)},
                        {"deadline", 30.0},
                        {"locale", "en_US"},
                        {"threadIdentifier", ""},
                        {"extension", "com.example.ravelwick.RavelwickWake"}};
  return message.dump();
}

// The shown line for the answer `message`.
std::string shownLine(std::string_view message, bool encoded) {
  std::uint64_t number = 0;
  std::string body;
  if (encoded) {
    const json answer = json::parse(message);
    number = answer.at("push").get<std::uint64_t>();
    body = answer.at("content").at("body").get<std::string>();
  } else {
    number = numberFrom(message);
    const std::string_view reply = message.substr(kNumberSize);
    const std::size_t colon = reply.find(':');
    if (colon == std::string_view::npos) fail("an answer without its count");
    body = bannerFor(std::strtol(std::string(reply.substr(colon + 1)).c_str(), nullptr, 10));
  }
  return R"({"line":)" + std::to_string(number) + R"(,"via":"extension","body":")" + body + "\"}\n";
}

int relayLines(int socket, pid_t requests, bool encoded) {
  auto input = std::make_unique<char[]>(kInputBuffer);
  auto message = std::make_unique<char[]>(kMessageBuffer);
  std::string partial;
  std::string shown;
  std::uint64_t lines = 0;
  std::uint64_t answered = 0;
  bool inputOpen = true;
  while (inputOpen || answered < lines) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failCall("poll");
    }
    if (fds[1].revents != 0) {
      const ssize_t got = read(0, input.get(), kInputBuffer);
      if (got < 0 && errno != EINTR) failCall("cannot read the pushes");
      if (got == 0) inputOpen = false;
      for (ssize_t index = 0; index < got; ++index) {
        if (input[index] != '\n') {
          partial.push_back(input[index]);
          continue;
        }
        if (partial.empty()) continue;
        ++lines;
        sendMessage(socket, encoded ? encodePush(lines, partial) : numberBytes(lines));
        partial.clear();
      }
    }
    if (fds[0].revents == 0) continue;
    shown.clear();
    for (;;) {
      const ssize_t got = recv(socket, message.get(), kMessageBuffer, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0) failCall("cannot receive an answer");
      if (got == 0) fail("the requests' process ended early");
      shown += shownLine(std::string_view(message.get(), static_cast<std::size_t>(got)), encoded);
      ++answered;
    }
    bench::writeAll(1, shown);
  }
  shutdown(socket, SHUT_WR);
  int status = 0;
  while (waitpid(requests, &status, 0) < 0) {
    if (errno != EINTR) failCall("waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the requests' process failed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool encoded = argc == 4 && std::string_view(argv[3]) == "--json";
  if (argc != 3 && !encoded) {
    std::fputs("usage: relay-floor URL CAFILE [--json]\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) failCall("socketpair");
  const pid_t requests = fork();
  if (requests < 0) failCall("fork");
  // A message that is not the JSON expected ends either process, as a
  // failed request does.
  try {
    if (requests == 0) {
      close(pair[0]);
      close(0);
      std::exit(serveRequests(pair[1], argv[1], argv[2], encoded));
    }
    close(pair[1]);
    return relayLines(pair[0], requests, encoded);
  } catch (const json::exception& error) {
    std::fprintf(stderr, "relay-floor: %s\n", error.what());
    return 1;
  }
}
