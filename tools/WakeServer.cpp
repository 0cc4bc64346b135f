// wake-server: a stand-in for the server that wakes the phone. It answers the
// seen report over HTTPS on a loopback address only, so the host and its
// extension can be run end to end on one machine. Each reply is decided by
// the request's path prefix alone, so a sample push states in its own origin
// what the server will answer:
//
//   <prefix>/api/v1/wake/seen, POST, with a JSON object holding string "d"
//   and "r" (Content-Type application/json):
//     prefix ""            200 {"waiting":2}
//     prefix "/waiting/N"  200 {"waiting":N}   (N a signed 64-bit integer)
//     prefix "/fail"       500
//     any other prefix     404
//   a known prefix with a malformed report: 400; any other request: 404.
//
// The port it listens on is the first line of stdout, flushed at once. Every
// request is logged as one line on stderr. It stops on SIGTERM, SIGINT or
// SIGHUP, after --max-seconds, and, with --stop-on-stdin-eof, as soon as its
// standard input closes, which ends it even when its parent dies without
// cleaning up.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view kUsage =
    "usage: wake-server --cert PEM --key PEM [--port N] [--host ADDRESS]\n"
    "                   [--max-seconds N] [--stop-on-stdin-eof]\n"
    "\n"
    "Serves POST <prefix>/api/v1/wake/seen over HTTPS on a loopback address.\n"
    "  --cert PEM            server certificate chain\n"
    "  --key PEM             its private key\n"
    "  --port N              port to listen on; 0 (default) picks a free one\n"
    "  --host ADDRESS        127.0.0.1 (default), ::1 or localhost\n"
    "  --max-seconds N       stop after N seconds (default 120; 0: never)\n"
    "  --stop-on-stdin-eof   also stop when standard input closes\n"
    "Prints the port as the first line of stdout. Reply by path prefix:\n"
    "  none: 200 {\"waiting\":2}; /waiting/N: 200 {\"waiting\":N};\n"
    "  /fail: 500; anything else: 404. A malformed report: 400.\n";

struct Options {
  std::string certificatePath;
  std::string keyPath;
  std::string host = "127.0.0.1";
  int port = 0;
  int maxSeconds = 120;
  bool stopOnStdinEof = false;
};

std::optional<int> parseNonNegativeInt(std::string_view text, int limit) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < 0 || value > limit)
    return std::nullopt;
  return value;
}

// Yields the options, or nothing after printing why to stderr. `--help`
// prints the usage and exits.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    const std::string_view flag = argv[index];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    }
    if (flag == "--stop-on-stdin-eof") {
      options.stopOnStdinEof = true;
      continue;
    }
    if (index + 1 >= argc) {
      std::fprintf(stderr, "wake-server: %s needs a value (or is unknown)\n%s", argv[index],
                   kUsage.data());
      return std::nullopt;
    }
    const std::string_view value = argv[++index];
    std::optional<int> number;
    if (flag == "--cert") {
      options.certificatePath = value;
    } else if (flag == "--key") {
      options.keyPath = value;
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port" && (number = parseNonNegativeInt(value, 65535))) {
      options.port = *number;
    } else if (flag == "--max-seconds" && (number = parseNonNegativeInt(value, 24 * 60 * 60))) {
      options.maxSeconds = *number;
    } else {
      std::fprintf(stderr, "wake-server: bad option %s %s\n%s", argv[index - 1], argv[index],
                   kUsage.data());
      return std::nullopt;
    }
  }
  if (options.certificatePath.empty() || options.keyPath.empty()) {
    std::fprintf(stderr, "wake-server: --cert and --key are required\n%s", kUsage.data());
    return std::nullopt;
  }
  // This server exists for trying the host on one machine; it never listens
  // beyond it.
  if (options.host != "127.0.0.1" && options.host != "::1" && options.host != "localhost") {
    std::fprintf(stderr, "wake-server: --host must be a loopback address\n");
    return std::nullopt;
  }
  return options;
}

// The answer a path prefix asks for, before the report itself is examined:
// a status and, for 200, the waiting count. Nothing for an unknown prefix.
struct PlannedReply {
  int status;
  std::int64_t waiting;
};

std::optional<PlannedReply> planReply(std::string_view prefix) {
  if (prefix.empty()) return PlannedReply{200, 2};
  if (prefix == "/fail") return PlannedReply{500, 0};
  constexpr std::string_view kWaiting = "/waiting/";
  if (!prefix.starts_with(kWaiting)) return std::nullopt;
  const std::string_view digits = prefix.substr(kWaiting.size());
  std::int64_t waiting = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, waiting);
  if (digits.empty() || error != std::errc() || stop != end) return std::nullopt;
  return PlannedReply{200, waiting};
}

bool isJSONContentType(std::string mediaType) {
  mediaType = mediaType.substr(0, mediaType.find(';'));
  while (!mediaType.empty() && mediaType.back() == ' ') mediaType.pop_back();
  for (char& letter : mediaType)
    letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  return mediaType == "application/json";
}

// The body as a JSON object, or nothing when it is not one.
std::optional<nlohmann::json> bodyObject(const httplib::Request& request) {
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A well-formed seen report: declared as JSON, an object, "d" and "r" texts.
bool isSeenReport(const httplib::Request& request) {
  if (!isJSONContentType(request.get_header_value("Content-Type"))) return false;
  const std::optional<nlohmann::json> body = bodyObject(request);
  if (!body) return false;
  const auto device = body->find("d");
  const auto id = body->find("r");
  return device != body->end() && device->is_string() && id != body->end() && id->is_string();
}

void answerSeen(const httplib::Request& request, httplib::Response& response) {
  const std::optional<PlannedReply> plan = planReply(request.matches[1].str());
  if (!plan) {
    response.status = 404;
    response.set_content("no such wake endpoint\n", "text/plain");
    return;
  }
  if (!isSeenReport(request)) {
    response.status = 400;
    response.set_content("expected a JSON object with string \"d\" and \"r\"\n", "text/plain");
    return;
  }
  response.status = plan->status;
  if (plan->status != 200) {
    response.set_content("failing as the path asks\n", "text/plain");
    return;
  }
  response.set_content(nlohmann::json{{"waiting", plan->waiting}}.dump(), "application/json");
}

// One member of the report for the log, quoted and escaped so that a line
// stays one line whatever the client sent; "-" when it is not a text.
std::string loggedMember(const std::optional<nlohmann::json>& body, const char* key) {
  if (!body) return "-";
  const auto member = body->find(key);
  if (member == body->end() || !member->is_string()) return "-";
  return member->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs on the server's worker threads; one stdio call per line keeps lines
// from different requests whole.
void logRequest(const httplib::Request& request, const httplib::Response& response) {
  const std::optional<nlohmann::json> body = bodyObject(request);
  const std::string line = "wake-server: " + request.method + " " + request.path +
                           " d=" + loggedMember(body, "d") + " r=" + loggedMember(body, "r") +
                           " -> " + std::to_string(response.status) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Why the server stopped, for the last log line.
enum class StopReason { signal, stdinClosed, timeLimit, listenerEnded, pollFailed };

// Blocks until one of the stop conditions holds. `signals` is a signalfd for
// the blocked stop signals; `listenerDone` becomes readable when the
// listening thread has returned.
StopReason waitForStop(const Options& options, int signals, int listenerDone) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.maxSeconds);
  for (;;) {
    pollfd watched[3] = {{signals, POLLIN, 0},
                         {listenerDone, POLLIN, 0},
                         {options.stopOnStdinEof ? STDIN_FILENO : -1, POLLIN, 0}};
    int timeoutMilliseconds = -1;
    if (options.maxSeconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return StopReason::timeLimit;
      timeoutMilliseconds = static_cast<int>(left.count()) + 1;
    }
    const int ready = poll(watched, 3, timeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return StopReason::pollFailed;
    if (watched[0].revents != 0) return StopReason::signal;
    if (watched[1].revents != 0) return StopReason::listenerEnded;
    if (watched[2].revents != 0) {
      char discarded[512];
      if (read(STDIN_FILENO, discarded, sizeof discarded) <= 0) return StopReason::stdinClosed;
    }
  }
}

const char* describe(StopReason reason) {
  switch (reason) {
    case StopReason::signal:
      return "stop signal";
    case StopReason::stdinClosed:
      return "standard input closed";
    case StopReason::timeLimit:
      return "--max-seconds reached";
    case StopReason::listenerEnded:
      return "listener ended";
    case StopReason::pollFailed:
      return "waiting for a stop condition failed";
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parseOptions(argc, argv);
  if (!options) return 2;

  // The stop signals are taken through a signalfd; blocking them before any
  // thread starts keeps every worker thread from receiving them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  int listenerDone[2];
  if (signals < 0 || pipe2(listenerDone, O_CLOEXEC) != 0) {
    std::perror("wake-server: signalfd/pipe");
    return 1;
  }

  httplib::SSLServer server(options->certificatePath.c_str(), options->keyPath.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "wake-server: cannot load certificate %s or key %s\n",
                 options->certificatePath.c_str(), options->keyPath.c_str());
    return 1;
  }
  // Reuse of an address in TIME_WAIT only: the library's default also shares
  // a port with another live listener, which would split requests between
  // two servers.
  server.set_socket_options([](int socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Replies go out as soon as they are written: without this, Nagle's
  // algorithm and the client's delayed acknowledgement hold each exchange on
  // a reused connection some 40 ms. Accepted sockets inherit it.
  server.set_tcp_nodelay(true);
  // A client's connection serves many reports, not the library's default
  // five, so that a burst does not pay a TLS handshake every fifth push.
  server.set_keep_alive_max_count(1000);
  server.Post(R"((.*)/api/v1/wake/seen)", answerSeen);
  server.set_logger(logRequest);

  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port(options->host);
  } else if (!server.bind_to_port(options->host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "wake-server: cannot listen on %s port %d\n", options->host.c_str(),
                 options->port);
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::fprintf(stderr, "wake-server: listening on https://%s:%d\n", options->host.c_str(), port);

  std::thread listener([&server, writeEnd = listenerDone[1]] {
    server.listen_after_bind();
    const char done = 1;
    [[maybe_unused]] const ssize_t written = write(writeEnd, &done, 1);
  });
  const StopReason reason = waitForStop(*options, signals, listenerDone[0]);
  server.stop();
  listener.join();
  std::fprintf(stderr, "wake-server: stopped (%s)\n", describe(reason));
  const bool orderly = reason == StopReason::signal || reason == StopReason::stdinClosed ||
                       reason == StopReason::timeLimit;
  return orderly ? 0 : 1;
}
