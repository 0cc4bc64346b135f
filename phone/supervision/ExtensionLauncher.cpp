#include "phone/supervision/ExtensionLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "phone/output/StandardError.h"
#include "phone/supervision/ExtensionEntry.h"
#include "phone/supervision/LauncherProcess.h"
#include "phone/supervision/ProcessEnd.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"

namespace {

// How long the phone waits for the launcher's answer before it takes the
// launcher for hung and starts the extension another way: a fork takes well
// under a millisecond, and a prewarm step that delays a request is short.
constexpr int kAnswerTimeoutMs = 2000;

}  // namespace

std::unique_ptr<ExtensionLauncher> ExtensionLauncher::start(Options options, std::string& error) {
  if (options.entry == nullptr || options.arguments.empty()) {
    error = "it has no entry point";
    return nullptr;
  }
  // A fork of a process with more threads than one may hold locks no thread
  // will release.
  if (int unreadable = 0; !ExtensionEntry::isSingleThreaded(&unreadable)) {
    error = unreadable != 0 ? std::string("cannot read how many threads the phone runs: ") +
                                  std::strerror(unreadable)
                            : "the phone already runs more than one thread";
    return nullptr;
  }
  // What extensions leave behind becomes the phone's to reap, and so do
  // extensions started through a process between.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    error = std::string("cannot adopt its extensions: ") + std::strerror(errno);
    return nullptr;
  }
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    error = std::string("cannot make its socket: ") + std::strerror(errno);
    return nullptr;
  }
  const pid_t phone = ::getpid();
  // The launcher is born under its own name: nobody who lists the phone's
  // children ever sees it under the phone's.
  char processName[16] = {};
  ::prctl(PR_GET_NAME, processName);
  ::prctl(PR_SET_NAME, kProcessName);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(sockets[0]);
    LauncherProcess::serve(sockets[1], phone, processName, options);
  }
  ::prctl(PR_SET_NAME, processName);
  ::close(sockets[1]);
  if (child < 0) {
    error = std::string("cannot fork: ") + std::strerror(errno);
    ::close(sockets[0]);
    return nullptr;
  }
  auto launcher = std::unique_ptr<ExtensionLauncher>(new ExtensionLauncher);
  launcher->pid_ = child;
  launcher->control_.reset(sockets[0]);
  launcher->pidfd_ = openProcessDescriptor(child);
  if (!launcher->pidfd_.valid()) {
    error = std::string("cannot watch it: ") + std::strerror(errno);
    launcher->retire("", /*quiet=*/true);
    return nullptr;
  }
  return launcher;
}

ExtensionLauncher::~ExtensionLauncher() { retire("", /*quiet=*/true); }

std::optional<ExtensionLauncher::Ticket> ExtensionLauncher::request(int connection, bool ahead) {
  if (!control_.valid()) return std::nullopt;
  char byte = ahead ? LauncherProcess::kAhead : LauncherProcess::kForPush;
  iovec data{&byte, sizeof byte};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &connection, sizeof connection);
  ssize_t sent;
  do {
    sent = ::sendmsg(control_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Requests it has not even taken: it serves none.
    retire("did not take a request and was ended", /*quiet=*/false, /*mayBeEnding=*/false);
    return std::nullopt;
  }
  if (sent < 0) {
    retire("could not be reached", /*quiet=*/false);
    return std::nullopt;
  }
  const Ticket ticket = nextTicket_++;
  outstanding_.push_back(Request{ticket, std::chrono::steady_clock::now()});
  return ticket;
}

std::optional<std::chrono::steady_clock::time_point> ExtensionLauncher::answerDue() const {
  if (outstanding_.empty()) return std::nullopt;
  return outstanding_.front().sentAt + std::chrono::milliseconds(kAnswerTimeoutMs);
}

void ExtensionLauncher::takeAnswers() {
  while (control_.valid() && !outstanding_.empty()) {
    LauncherProcess::Answer answer;
    const ssize_t got = ::recv(control_.get(), &answer, sizeof answer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() >= *answerDue()) {
        retire("did not answer in time and was ended", /*quiet=*/false, /*mayBeEnding=*/false);
      }
      return;
    }
    if (got != sizeof answer) {
      retire("closed its socket", /*quiet=*/false);
      return;
    }
    if (answer.indirectBecause != 0 && !saidIndirect_) {
      saidIndirect_ = true;
      stderrPrintf(
          "RavelwickWake: the extension launcher (pid %d) cannot make extensions the phone's "
          "children at once (%s); they start through a process between from now on\n",
          static_cast<int>(pid_), std::strerror(answer.indirectBecause));
    }
    const Ticket ticket = outstanding_.front().ticket;
    outstanding_.pop_front();
    if (abandoned_.erase(ticket) == 0) answered_[ticket] = answer.pid > 0 ? answer.pid : 0;
  }
}

std::optional<pid_t> ExtensionLauncher::answer(Ticket ticket) {
  if (const auto found = answered_.find(ticket); found != answered_.end()) {
    const pid_t pid = found->second;
    answered_.erase(found);
    return pid;
  }
  for (const Request& waiting : outstanding_) {
    if (waiting.ticket == ticket) return std::nullopt;
  }
  return 0;  // The launcher went before it answered.
}

void ExtensionLauncher::abandon(Ticket ticket) {
  if (answered_.erase(ticket) > 0) return;
  for (const Request& waiting : outstanding_) {
    if (waiting.ticket == ticket) abandoned_.insert(ticket);
  }
}

void ExtensionLauncher::endNow() {
  control_.reset();
  outstanding_.clear();
  abandoned_.clear();
  if (pidfd_.valid()) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

void ExtensionLauncher::retire(const char* why, bool quiet, bool mayBeEnding) {
  control_.reset();
  // Every request still awaited is answered "none": its extension starts
  // another way.
  outstanding_.clear();
  abandoned_.clear();
  if (pid_ <= 0) return;
  // A launcher found gone may be a moment from its end, whose status then
  // says what ended it. One that is only slow is not waited for.
  pollfd exited{pidfd_.get(), POLLIN, 0};
  const bool endedByItself = !quiet && ::poll(&exited, 1, mayBeEnding ? kProcessEndingMs : 0) > 0;
  if (pidfd_.valid()) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    pidfd_.reset();
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (!quiet) {
    const std::string how = endedByItself ? describeProcessEnd(status) : why;
    stderrPrintf(
        "RavelwickWake: the extension launcher (pid %d) %s; extensions start without it from "
        "now on\n",
        static_cast<int>(pid_), how.c_str());
  }
  pid_ = -1;
}
