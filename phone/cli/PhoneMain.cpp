#include "phone/cli/PhoneMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "phone/cli/HostOptions.h"
#include "phone/cli/SanitizerBuild.h"
#include "phone/cli/VersionText.h"
#include "phone/host/NotificationHost.h"
#include "phone/output/StandardError.h"
#include "phone/record/HarWriter.h"
#include "phone/record/RunReport.h"
#include "phone/record/VerboseLog.h"
#include "phone/supervision/ExtensionLauncher.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"
#include "platform/Foundation/ipc/SealedMemory.h"

namespace {

bool isOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF; }

// The phone's refusal to start without what it needs to run (exit 2): what
// it could not make, with the system's reason and, when that is the limit
// on open files, the limit. It goes the way of every other line, after what
// was said before it, unless standard error's own writer is what could not
// be made.
int refuseToStart(const std::string& what, int error, bool writerMade = true) {
  std::string limit;
  rlimit files{};
  if (error == EMFILE && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    limit = " (the limit on open files, RLIMIT_NOFILE, is " + std::to_string(files.rlim_cur) + ")";
  }
  if (writerMade) {
    stderrPrintf("RavelwickWake: cannot start: %s: %s%s\n", what.c_str(), std::strerror(error),
                 limit.c_str());
  } else {
    std::fprintf(stderr, "RavelwickWake: cannot start: %s: %s%s\n", what.c_str(),
                 std::strerror(error), limit.c_str());
  }
  return 2;
}

std::unique_ptr<ExtensionLauncher> startLauncher(const ExtensionProcess::Launch& extension,
                                                 bool (*prewarm)(int)) {
  if (extension.entry == nullptr) return nullptr;
  // Asked for by whoever runs the phone (its tests among them): every
  // extension then starts by the phone's own fork or spawn.
  if (const char* off = std::getenv("RAVELWICK_NO_LAUNCHER"); off != nullptr && *off == '1') {
    return nullptr;
  }
  ExtensionLauncher::Options options;
  options.arguments.push_back(extension.executable);
  options.arguments.insert(options.arguments.end(), extension.arguments.begin(),
                           extension.arguments.end());
  options.entry = extension.entry;
  // The prewarm buys speed alone. Under a sanitizer it costs each launcher
  // (and each process started ahead) many times its usual CPU, and so would
  // skew the timing of every run: the launcher then only forks, and each
  // extension does its own start-up work when its push comes.
  options.prewarm = kSanitizerBuild ? nullptr : prewarm;
  options.prepareAhead = !kSanitizerBuild;
  options.trustAnchors = extension.trustAnchors;
  std::string error;
  std::unique_ptr<ExtensionLauncher> launcher = ExtensionLauncher::start(std::move(options), error);
  // A sanitizer's runtime thread rules the launcher out; that is no news.
  if (!launcher && !kSanitizerBuild) {
    stderrPrintf("RavelwickWake: the extension launcher cannot start (%s)\n", error.c_str());
  }
  return launcher;
}

// The phone's whole run; its exit status.
int runPhone(int argc, char** argv, int (*entry)(int argc, char** argv),
             bool (*prewarm)(int step)) {
  // A closed standard input or error is opened on /dev/null, so that no
  // descriptor opened later takes its place. A closed standard output is
  // refused: nothing the phone shows could reach anyone.
  const bool outputOpen = isOpen(STDOUT_FILENO);
  if (!isOpen(STDIN_FILENO)) ::open("/dev/null", O_RDONLY);
  if (!outputOpen) {
    if (isOpen(STDERR_FILENO)) stderrPrintf("RavelwickWake: standard output is closed\n");
    return 2;
  }
  if (!isOpen(STDERR_FILENO)) ::open("/dev/null", O_WRONLY);

  std::variant<HostOptions, std::string> parsed =
      parseHostOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    stderrPrintf("RavelwickWake: %s\n%s\n", problem->c_str(), kHostUsageHint);
    return 2;
  }
  HostOptions& options = std::get<HostOptions>(parsed);
  options.host.extension.entry = entry;
  if (options.help || options.version) {
    // The text is all this run is for: a write that fails is reported, and
    // a reader gone is an error, not a killer.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string text = options.help ? std::string(kHostUsage) : versionText();
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      stderrPrintf("RavelwickWake: cannot write standard output: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  // Standard error's writer is made now, while its descriptor can be had:
  // without it the phone's end could wait for ever on a reader.
  if (const int error = stderrSetUp(); error != 0) {
    return refuseToStart("cannot make an eventfd", error, /*writerMade=*/false);
  }
  // Every extension gets the certificates themselves, never the paths: what
  // was read here may have been a pipe, or be gone by the time it starts.
  if (!options.trustAnchors.empty()) {
    std::string error;
    options.host.extension.trustAnchors =
        SealedMemory::create("ravelwick-trust-anchors", options.trustAnchors,
                             ExtensionConnection::kTrustDescriptor + 1, error);
    if (options.host.extension.trustAnchors < 0) {
      stderrPrintf("RavelwickWake: --ca-file: %s\n", error.c_str());
      return 2;
    }
  }

  // The archive, the run's report and the verbose view see each push as it
  // is shown, before its line is written. The files are whole after every
  // push; the summary is said on every way out below.
  std::unique_ptr<HarWriter> har;
  if (!options.harFile.empty()) {
    std::string error;
    har = HarWriter::open(options.harFile, error);
    if (!har) {
      stderrPrintf("RavelwickWake: --har '%s': %s\n", options.harFile.c_str(), error.c_str());
      return 2;
    }
  }
  std::unique_ptr<RunReport> report;
  {
    std::string error;
    report = RunReport::open(options.gate, options.junitFile, error);
    if (!report) {
      stderrPrintf("RavelwickWake: --junit '%s': %s\n", options.junitFile.c_str(), error.c_str());
      return 2;
    }
  }
  // The run's status, with what the records and the gate add to the host's.
  const auto finalStatus = [&har, &report](int hostStatus) {
    return report->exitStatus(hostStatus, har && har->failed());
  };
  std::unique_ptr<VerboseLog> verbose;
  if (options.verbose) verbose = std::make_unique<VerboseLog>();
  // Only the archive and the verbose view read the records whole.
  options.host.wholeRecords = har || verbose;
  options.host.onShown = [&har, &verbose, &report](const PushPayload::Origin& origin,
                                                   const PushOutcome::Outcome& outcome,
                                                   std::chrono::milliseconds elapsed,
                                                   const std::vector<URLSessionTaskMetrics>& tasks,
                                                   std::string_view line) {
    if (har) har->write(origin, outcome.code, tasks);
    if (verbose) verbose->shown(origin, outcome, elapsed, tasks);
    report->shown(origin, outcome, elapsed, line);
  };
  struct Summary {
    const std::unique_ptr<VerboseLog>& verbose;
    ~Summary() {
      if (verbose) verbose->saySummary();
    }
  } summary{verbose};

  // A reader that goes away is reported, not a killer. Children are reaped
  // here, whatever the parent left SIGCHLD at. The stop signals are taken in
  // the loop, and are blocked before any thread starts so that none of them
  // lands elsewhere; a stop signal the parent ignores stays ignored.
  ::signal(SIGPIPE, SIG_IGN);
  // A file size limit makes a record's write fail (and be said) rather
  // than kill the phone.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const int stopSignals = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stopSignals < 0) return refuseToStart("cannot make a signalfd", errno);
  // Children's ends are taken in the loop too: the phone reaps what its
  // extensions leave behind (it is a subreaper while the launcher runs).
  sigset_t childEnded;
  sigemptyset(&childEnded);
  sigaddset(&childEnded, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &childEnded, nullptr);
  options.host.childEnded = ::signalfd(-1, &childEnded, SFD_CLOEXEC | SFD_NONBLOCK);
  if (options.host.childEnded < 0) return refuseToStart("cannot make a signalfd", errno);

  // Every extension is forked from the launcher, which is forked now, while
  // the phone still has one thread, with the certificates to trust. Without
  // it extensions start as before.
  std::unique_ptr<ExtensionLauncher> launcher = startLauncher(options.host.extension, prewarm);
  options.host.extension.launcher = launcher.get();

  if (!options.pushService) {
    NotificationHost host(std::move(options.host), STDIN_FILENO, STDOUT_FILENO, stopSignals);
    std::string what;
    if (const int error = host.setupError(what); error != 0) return refuseToStart(what, error);
    return finalStatus(host.run());
  }

  // Pushes come from the push service's endpoint. It stops taking them when
  // the host stops, before the host shows what it has not shown as sent.
  std::unique_ptr<ProviderEndpoint> endpoint;
  options.host.onStop = [&endpoint] {
    if (endpoint) endpoint->stop();
  };
  NotificationHost host(std::move(options.host), -1, STDOUT_FILENO, stopSignals);
  std::string what;
  if (const int failed = host.setupError(what); failed != 0) return refuseToStart(what, failed);
  std::string error;
  // The endpoint's lines go the way of every other line the phone says.
  options.pushService->say = [](std::string line) { stderrPrintf("%s", line.c_str()); };
  // Each refused request, with what did not match, is said and counted as
  // it is refused, on the host's loop, which serves the endpoint: standard
  // error never waits.
  if (verbose) {
    options.pushService->onRefused = [log = verbose.get()](const PushService::Refusal& refusal) {
      log->refused(refusal.apnsId, refusal.status, refusal.reason, refusal.detail);
    };
  }
  // The endpoint is served by the host's loop: a push goes from its request
  // to the extension with no thread between.
  endpoint = ProviderEndpoint::open(
      *options.pushService,
      [&host](PushService::AcceptedPush push) {
        // Only an alert is shown; the other kinds wake the app, which is not
        // part of this phone.
        if (push.pushType != PushService::PushType::alert) {
          stderrPrintf(
              "RavelwickWake: push %s is a %.*s push: it wakes the app; nothing is shown\n",
              push.apnsId.c_str(),
              static_cast<int>(PushService::pushTypeName(push.pushType).size()),
              PushService::pushTypeName(push.pushType).data());
          return true;
        }
        return host.offer(std::move(push.apnsId), std::move(push.payload),
                          PushService::describeDelivery(push));
      },
      error);
  if (!endpoint) {
    stderrPrintf("RavelwickWake: --apns: %s\n", error.c_str());
    return 2;
  }
  host.serveOnLoop(endpoint->descriptor(), [&endpoint] { return endpoint->serveReady(); });
  stderrPrintf("RavelwickWake: taking pushes on %s port %u\n", options.pushService->address.c_str(),
               static_cast<unsigned>(endpoint->port()));
  const int status = host.run();
  endpoint->stop();
  return finalStatus(status);
}

}  // namespace

int PhoneMain(int argc, char** argv, int (*entry)(int argc, char** argv),
              bool (*prewarm)(int step)) {
  const int status = runPhone(argc, argv, entry, prewarm);
  // A sanitizer's checks (leaks among them) run at exit.
  if (kSanitizerBuild) return status;
  // Every line is written, the archive closed, and every process the phone
  // started is reaped. What exit would still do is the libraries' teardown
  // (the TLS library's, libcurl's, static destructors), which nothing waits
  // for and which costs a millisecond of every run. Standard error's queued
  // lines are still written.
  std::fflush(nullptr);
  std::quick_exit(status);
}
