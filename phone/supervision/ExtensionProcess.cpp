#include "phone/supervision/ExtensionProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "phone/supervision/ExtensionEntry.h"
#include "phone/supervision/ExtensionLauncher.h"
#include "phone/supervision/ProcessEnd.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"

extern char** environ;

namespace {

// "Name:   1234 kB" in /proc/PID/status, in bytes (a kB there is 1024
// bytes); 0 when absent.
std::size_t statusField(std::string_view status, std::string_view name) {
  std::size_t at = status.find(name);
  while (at != std::string_view::npos && at != 0 && status[at - 1] != '\n') {
    at = status.find(name, at + 1);
  }
  if (at == std::string_view::npos) return 0;
  const std::size_t digits = status.find_first_of("0123456789", at + name.size());
  if (digits == std::string_view::npos) return 0;
  std::size_t kilobytes = 0;
  for (std::size_t index = digits;
       index < status.size() && status[index] >= '0' && status[index] <= '9'; ++index) {
    kilobytes = kilobytes * 10 + static_cast<std::size_t>(status[index] - '0');
  }
  return kilobytes * 1024;
}

// The highest descriptor an extension started for `launch` keeps: the
// connection's, and above it only what the launch hands over. Every
// descriptor above it is closed in the extension, whether the phone opened
// it or inherited it without close-on-exec.
int highestKept(const ExtensionProcess::Launch& launch) {
  return launch.trustAnchors >= 0 ? ExtensionConnection::kTrustDescriptor
                                  : ExtensionConnection::kDescriptor;
}

// What the kernel keeps of the buffer for itself on each message.
constexpr std::size_t kMessageOverhead = 1024;

// In the forked child: becomes what posix_spawn would have made, then enters
// the executable's own entry in its extension role. `phone` is the phone's
// pid as taken before the fork: the child's parent may already be another.
// Never returns.
[[noreturn]] void becomeExtension(int connection, int trustAnchors, pid_t phone, int keepUpTo,
                                  std::vector<std::string> argumentTexts,
                                  int (*entry)(int, char**)) {
  if (connection != ExtensionConnection::kDescriptor) {
    ::dup2(connection, ExtensionConnection::kDescriptor);
  }
  if (trustAnchors >= 0) ::dup2(trustAnchors, ExtensionConnection::kTrustDescriptor);
  ::close_range(static_cast<unsigned>(keepUpTo) + 1, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  if (null > STDERR_FILENO) ::close(null);
  ::setpgid(0, 0);
  ExtensionEntry::enter(phone, std::move(argumentTexts), entry);
}

// Starts `executable` with `connection` as its connection; the child's pid,
// or the errno of the failure.
int spawnExtension(const std::string& executable, std::vector<std::string> argumentTexts,
                   int connection, int trustAnchors, pid_t phone, int keepUpTo, pid_t& pid) {
  // The phone's own environment, with the connection variable set for this
  // child (and any inherited one dropped).
  const std::string variable = std::string(ExtensionConnection::kEnvironmentVariable) + "=" +
                               ExtensionEntry::connectionValue(phone);
  const std::string_view name = ExtensionConnection::kEnvironmentVariable;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const bool inherited = text.substr(0, name.size()) == name && text.size() > name.size() &&
                           text[name.size()] == '=';
    if (!inherited) environment.push_back(*entry);
  }
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  std::vector<char*> arguments = ExtensionEntry::argumentVector(argumentTexts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output are the phone's: the extension gets neither.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, connection, ExtensionConnection::kDescriptor);
  if (trustAnchors >= 0) {
    posix_spawn_file_actions_adddup2(&actions, trustAnchors, ExtensionConnection::kTrustDescriptor);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, keepUpTo + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : ExtensionEntry::kDefaultSignals) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const int failed = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes,
                                   arguments.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return failed;
}

}  // namespace

int ExtensionProcess::openConnection(int socketBuffer, std::string& error) {
  closeConnection();
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    error = std::string("cannot make its connection: ") + std::strerror(errno);
    return -1;
  }
  // The child's end must not already sit on the descriptor it is moved to,
  // or the move would leave it close-on-exec.
  int childEnd = sockets[1];
  if (childEnd == ExtensionConnection::kDescriptor) {
    childEnd = ::fcntl(sockets[1], F_DUPFD_CLOEXEC, ExtensionConnection::kDescriptor + 1);
    const int failed = errno;
    ::close(sockets[1]);
    if (childEnd < 0) {
      ::close(sockets[0]);
      error = std::string("cannot make its connection: ") + std::strerror(failed);
      return -1;
    }
  }
  for (const int end : {sockets[0], childEnd}) {
    ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
  }
  connection_.reset(sockets[0]);
  int granted = 0;
  socklen_t grantedSize = sizeof granted;
  largestMessage_ = 0;
  if (::getsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &granted, &grantedSize) == 0 &&
      static_cast<std::size_t>(granted) > kMessageOverhead) {
    largestMessage_ = std::min(static_cast<std::size_t>(granted) - kMessageOverhead,
                               ExtensionConnection::kMaximumMessageBytes);
  }
  return childEnd;
}

std::unique_ptr<ExtensionProcess> ExtensionProcess::start(const Launch& launch, std::string& error,
                                                          bool ahead) {
  auto process = std::unique_ptr<ExtensionProcess>(new ExtensionProcess);
  int childEnd = process->openConnection(launch.socketBuffer, error);
  if (childEnd < 0) return nullptr;
  if (launch.launcher != nullptr) {
    const std::optional<ExtensionLauncher::Ticket> ticket =
        launch.launcher->request(childEnd, ahead);
    ::close(childEnd);
    if (ticket) {
      // Started once the launcher answers (see settle); what is sent
      // meanwhile waits in the outbox.
      process->launcher_ = launch.launcher;
      process->ticket_ = *ticket;
      process->direct_ = launch;
      process->direct_.launcher = nullptr;
      return process;
    }
    // A fresh connection: the launcher may have taken this one.
    childEnd = process->openConnection(launch.socketBuffer, error);
    if (childEnd < 0) return nullptr;
  }
  if (!process->startDirectly(launch, childEnd, error)) return nullptr;
  return process;
}

bool ExtensionProcess::startDirectly(const Launch& launch, int childEnd, std::string& error) {
  // Taken before the start: what the extension checks its parent against.
  const pid_t phone = ::getpid();
  const int keepUpTo = highestKept(launch);
  std::vector<std::string> argumentTexts;
  argumentTexts.push_back(launch.executable);
  argumentTexts.insert(argumentTexts.end(), launch.arguments.begin(), launch.arguments.end());
  if (launch.entry != nullptr && ExtensionEntry::isSingleThreaded()) {
    const pid_t child = ::fork();
    if (child == 0) {
      becomeExtension(childEnd, launch.trustAnchors, phone, keepUpTo, std::move(argumentTexts),
                      launch.entry);
    }
    ::close(childEnd);
    if (child < 0) {
      error = std::string("cannot fork: ") + std::strerror(errno);
      return false;
    }
    // Both sides set the group, so that it is the child's before either
    // goes on.
    ::setpgid(child, child);
    pid_ = child;
  } else {
    const int failed = spawnExtension(launch.executable, std::move(argumentTexts), childEnd,
                                      launch.trustAnchors, phone, keepUpTo, pid_);
    ::close(childEnd);
    if (failed != 0) {
      pid_ = -1;
      error = "cannot start '" + launch.executable + "': " + std::strerror(failed);
      return false;
    }
  }
  return watch(error);
}

ExtensionProcess::Settled ExtensionProcess::settle(std::string& error) {
  if (launcher_ == nullptr) return Settled::started;
  const std::optional<pid_t> answer = launcher_->answer(ticket_);
  if (!answer) return Settled::waiting;
  launcher_ = nullptr;
  bool started = false;
  if (*answer > 0) {
    pid_ = *answer;
    started = watch(error);
  } else {
    // The launcher could not, or went: started here on a fresh connection
    // (the launcher may hold the old one), with what was sent meanwhile.
    std::deque<std::string> waiting = std::move(outbox_);
    const int childEnd = openConnection(direct_.socketBuffer, error);
    started = childEnd >= 0 && startDirectly(direct_, childEnd, error);
    outbox_ = std::move(waiting);
  }
  if (!started) {
    closeConnection();
    reaped_ = true;  // Nothing runs: there is nothing to reap.
    return Settled::failed;
  }
  return flush() ? Settled::started : Settled::broken;
}

bool ExtensionProcess::watch(std::string& error) {
  pidfd_ = openProcessDescriptor(pid_);
  // Its footprint is read from its status file: a process whose memory
  // cannot be watched is not run.
  const std::string statusPath = "/proc/" + std::to_string(pid_) + "/status";
  if (pidfd_.valid()) status_.reset(::open(statusPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!pidfd_.valid() || !status_.valid()) {
    const int failed = errno;
    error = std::string(!pidfd_.valid() ? "cannot watch it: " : "cannot watch its memory: ") +
            std::strerror(failed);
    ::kill(-pid_, SIGKILL);  // Not yet reaped: the pid and its group are still ours.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return false;
  }
  ::fcntl(connection_.get(), F_SETFL, O_NONBLOCK);
  return true;
}

ExtensionProcess::~ExtensionProcess() {
  closeConnection();
  if (pid_ > 0 && !reaped_) {
    kill();
    ::waitpid(pid_, nullptr, 0);
  }
}

ExtensionProcess::Sent ExtensionProcess::send(std::string message) {
  if (!connection_.valid()) return Sent::broken;
  if (message.size() > largestMessage_) return Sent::tooLarge;
  outbox_.push_back(std::move(message));
  return flush() ? Sent::queued : Sent::broken;
}

bool ExtensionProcess::flush() {
  if (launcher_ != nullptr) return connection_.valid();  // Sent once started.
  while (!outbox_.empty()) {
    if (!connection_.valid()) return false;
    const std::string& message = outbox_.front();
    if (::send(connection_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >=
        0) {
      outbox_.pop_front();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
  return true;
}

ExtensionProcess::Received ExtensionProcess::receive(std::string& message) {
  if (!connection_.valid()) return Received::closed;
  for (;;) {
    // The next message's length first, so that the buffer is only as large
    // as the message (it is kept by the caller and reused).
    const ssize_t length =
        ::recv(connection_.get(), nullptr, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::nothing;
    // The end of the connection, an error or an empty message: the
    // extension is broken or gone.
    if (length <= 0) {
      message.clear();
      return Received::closed;
    }
    if (static_cast<std::size_t>(length) > ExtensionConnection::kMaximumMessageBytes) {
      // Taken off the connection unread: no buffer is made for it.
      while (::recv(connection_.get(), nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) < 0 &&
             errno == EINTR) {
      }
      message.clear();
      return Received::tooLong;
    }
    message.resize(static_cast<std::size_t>(length));
    const ssize_t got = ::recv(connection_.get(), message.data(), message.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got != length) {
      message.clear();
      return Received::closed;
    }
    return Received::message;
  }
}

void ExtensionProcess::closeConnection() {
  abandon();
  connection_.reset();
  outbox_.clear();
}

void ExtensionProcess::abandon() {
  if (launcher_ == nullptr) return;
  // Whatever the launcher starts for it sees its connection closed and
  // ends by itself, reaped as the phone's other children are.
  launcher_->abandon(ticket_);
  launcher_ = nullptr;
  reaped_ = true;
}

std::optional<std::size_t> ExtensionProcess::privateFootprint() {
  if (!status_.valid()) return std::nullopt;
  char text[4096];
  const ssize_t got = ::pread(status_.get(), text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  const std::string_view status(text, static_cast<std::size_t>(got));
  return statusField(status, "RssAnon:") + statusField(status, "RssShmem:");
}

void ExtensionProcess::kill() {
  if (pending()) closeConnection();
  if (pid_ <= 0 || reaped_) return;
  // The leader too, should it have left its group.
  if (pidfd_.valid()) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  ::kill(-pid_, SIGKILL);
}

std::optional<std::string> ExtensionProcess::reap() {
  if (reaped_ || pid_ <= 0) return std::nullopt;
  siginfo_t ended{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    reaped_ = true;
    return std::string("ended (") + std::strerror(errno) + ")";
  }
  if (ended.si_pid == 0) return std::nullopt;
  // The group's id is still the leader's while it waits to be reaped: what
  // is left of the group (its children) goes with it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  if (got < 0) return std::string("ended (") + std::strerror(errno) + ")";
  if (WIFSIGNALED(status)) endSignal_ = WTERMSIG(status);
  return describeProcessEnd(status);
}
