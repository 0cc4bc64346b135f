#include "phone/supervision/LauncherProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "phone/supervision/ExtensionEntry.h"
#include "phone/supervision/SiblingStart.h"

using LauncherProcess::Answer;
using LauncherProcess::kAhead;
using LauncherProcess::kControlDescriptor;

namespace {

// How long the launcher waits with no request before each prewarm step
// after the first.
constexpr int kQuietBeforeStepMs = 50;
// How long a new extension waits to be reparented to the phone.
constexpr auto kReparentAllowance = std::chrono::seconds(1);

// The highest descriptor the launcher and its extensions keep open.
int highestKept(const ExtensionLauncher::Options& options) {
  return options.trustAnchors >= 0 ? ExtensionConnection::kTrustDescriptor : kControlDescriptor;
}

// Dies with its parent, and at once if the parent is already not `parent`.
void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
}

// In the extension, the phone's child (at once, or once `middle`, its parent
// when started through a process between, has exited; -1 for none): then
// what the phone's own fork of an extension would be, and enters the
// runtime. Never returns.
[[noreturn]] void enterExtension(int connection, bool ahead, pid_t phone, pid_t middle,
                                 const char* processName,
                                 const ExtensionLauncher::Options& options) {
  // Named as the phone's extension first: started by CLONE_PARENT it is the
  // phone's child from birth, under the launcher's name until here; started
  // through a process between, it is named before it becomes the phone's.
  ::prctl(PR_SET_NAME, processName);
  const auto giveUp = std::chrono::steady_clock::now() + kReparentAllowance;
  for (pid_t parent = ::getppid(); parent != phone; parent = ::getppid()) {
    // Any other parent means the phone is gone.
    if (parent != middle || std::chrono::steady_clock::now() > giveUp) ::_exit(1);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  dieWithParent(phone);
  // The connection takes the request socket's place; everything else but
  // standard input, output (both /dev/null already), error and the
  // certificates to trust is closed.
  ::dup2(connection, ExtensionConnection::kDescriptor);
  ::close_range(highestKept(options) + 1, ~0U, 0);
  ::setpgid(0, 0);
  if (ahead && options.prepareAhead) {
    ::setenv(ExtensionConnection::kStartedAheadVariable, "1", 1);
  }
  ExtensionEntry::enter(phone, options.arguments, options.entry);
}

// The slower way, where the kernel will not make the phone's child at once:
// forks a middle process that forks the extension and exits, so the
// extension is reparented to the phone, a subreaper. The extension's pid
// once the middle process is reaped (and so the extension reparented), or
// -errno.
std::int32_t forkThroughMiddle(int connection, bool ahead, pid_t phone, const char* processName,
                               const ExtensionLauncher::Options& options) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  const pid_t launcher = ::getpid();
  const pid_t middle = ::fork();
  if (middle == 0) {
    dieWithParent(launcher);
    ::close(report[0]);
    const pid_t self = ::getpid();
    const pid_t extension = ::fork();
    if (extension == 0) enterExtension(connection, ahead, phone, self, processName, options);
    const std::int32_t answer = extension > 0 ? extension : -errno;
    (void)!::write(report[1], &answer, sizeof answer);
    ::_exit(0);
  }
  ::close(report[1]);
  std::int32_t answer = -errno;
  if (middle > 0) {
    ssize_t got;
    do {
      got = ::read(report[0], &answer, sizeof answer);
    } while (got < 0 && errno == EINTR);
    if (got != sizeof answer) answer = -EIO;
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  return answer;
}

// How the launcher starts its extensions: as the phone's children at once
// while the kernel allows it, else through a process between, from the
// first refusal on.
class Starter {
 public:
  Starter() { thread_ = SiblingStart::describe(refusedBecause_); }

  // One request's extension.
  Answer start(int connection, bool ahead, pid_t phone, const char* processName,
               const ExtensionLauncher::Options& options) {
    if (thread_) {
      const pid_t extension = SiblingStart::start(*thread_);
      if (extension == 0) enterExtension(connection, ahead, phone, -1, processName, options);
      if (extension > 0) return Answer{extension, 0};
      // Refused by what the kernel or its filter allows, not for want of
      // room: never asked again. A process or memory limit costs only this
      // extension, which the phone starts itself.
      if (errno != EINVAL && errno != EPERM && errno != ENOSYS) return Answer{-errno, 0};
      refusedBecause_ = errno;
      thread_.reset();
    }
    return Answer{forkThroughMiddle(connection, ahead, phone, processName, options),
                  refusedBecause_};
  }

 private:
  std::optional<SiblingStart::Thread> thread_;
  int refusedBecause_ = 0;
};

// The descriptor passed with a request, and in `ahead` whether the
// extension is started ahead of any push; -1 when it carried none.
int receiveRequest(int control, bool& ahead, bool& ended) {
  char byte = 0;
  iovec data{&byte, sizeof byte};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  ssize_t got;
  do {
    got = ::recvmsg(control, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  ended = got <= 0;
  ahead = byte == kAhead;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (ended || header == nullptr || header->cmsg_level != SOL_SOCKET ||
      header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int descriptor;
  std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
  return descriptor;
}

}  // namespace

[[noreturn]] void LauncherProcess::serve(int control, pid_t phone, const char* processName,
                                         const ExtensionLauncher::Options& options) {
  dieWithParent(phone);
  if (control != kControlDescriptor) ::dup2(control, kControlDescriptor);
  if (options.trustAnchors >= 0) {
    ::dup2(options.trustAnchors, ExtensionConnection::kTrustDescriptor);
  }
  ::close_range(highestKept(options) + 1, ~0U, 0);
  // Never the phone's input or output, for the launcher nor its extensions.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  // A terminal's Ctrl-C reaches the phone, which decides what is shown.
  ::setpgid(0, 0);
  ExtensionEntry::resetSignals();
  ::signal(SIGPIPE, SIG_IGN);

  // One request: an extension started, its pid answered.
  Starter starter;
  const auto serveOne = [&] {
    bool ahead = false;
    bool ended = false;
    const int connection = receiveRequest(kControlDescriptor, ahead, ended);
    if (ended) ::_exit(0);  // The phone is done with the launcher.
    const Answer answer = connection < 0
                              ? Answer{-EINVAL, 0}
                              : starter.start(connection, ahead, phone, processName, options);
    if (connection >= 0) ::close(connection);
    if (::send(kControlDescriptor, &answer, sizeof answer, MSG_NOSIGNAL) < 0) ::_exit(1);
  };
  // A request that comes while the launcher still prewarms is served first:
  // the extension then does the rest of that work itself, as it would
  // without a launcher, and is never kept waiting for all of it. Each step
  // but a first that no request came before waits for a quiet moment: the
  // launcher never does the same start-up work at the same moment as an
  // extension it has just started, and a phone that is busy starting
  // extensions, or about to end, is not slowed by work for later ones.
  bool served = false;
  for (int step = 0; options.prewarm != nullptr; ++step) {
    for (;;) {
      pollfd pending{kControlDescriptor, POLLIN, 0};
      if (::poll(&pending, 1, step == 0 && !served ? 0 : kQuietBeforeStepMs) <= 0) break;
      serveOne();
      served = true;
    }
    if (!options.prewarm(step)) break;
  }
  for (;;) serveOne();
}
