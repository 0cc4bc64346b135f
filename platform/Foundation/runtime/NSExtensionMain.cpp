// The extension's side of the runtime. The main thread reads the phone's
// messages and makes the service calls; content handlers may run on any
// thread and send their delivery at once. Every service is kept until it has
// delivered, or until the process ends.
#include "platform/Foundation/NSExtensionMain.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Foundation/Activity.h"
#include "platform/Foundation/Bundle.h"
#include "platform/Foundation/NSExtensionHost.h"
#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/URLSession.h"
#include "platform/Foundation/URLSessionConfiguration.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"
#include "platform/Foundation/ipc/SealedMemory.h"
#include "platform/Foundation/runtime/UnusedMemory.h"
#include "platform/UserNotifications/UNNotificationServiceExtension.h"

namespace {

struct PrincipalClass {
  const char* name = nullptr;
  PrincipalClassFactory factory = nullptr;
};

PrincipalClass& principalClass() {
  static PrincipalClass registered;
  return registered;
}

NSExtensionHostEntry& registeredHost() {
  static NSExtensionHostEntry host = nullptr;
  return host;
}

// Hands each push to a service of its own and sends back what it delivers,
// with what the platform recorded while serving it: each push is an activity,
// current while the service is called for it, so that the tasks the service
// makes record into it. Content handlers hold the runtime weakly: a handler a
// service calls after the runtime has gone does nothing.
class ExtensionRuntime : public std::enable_shared_from_this<ExtensionRuntime> {
 public:
  ExtensionRuntime(int connection, PrincipalClassFactory factory)
      : connection_(connection), factory_(factory) {}

  void receive(ExtensionConnection::Push push) EXCLUDES(lock_) {
    std::shared_ptr<UNNotificationServiceExtension> service = factory_();
    std::shared_ptr<Activity> activity = Activity::make();
    {
      NSLockGuard guard(lock_);
      services_[push.id] = Serving{service, activity};
    }
    std::weak_ptr<ExtensionRuntime> weakRuntime = weak_from_this();
    Activity::Scope scope(std::move(activity));
    service->didReceive(
        std::move(push.request),
        [weakRuntime, id = push.id](std::shared_ptr<const UNNotificationContent> content) {
          if (std::shared_ptr<ExtensionRuntime> runtime = weakRuntime.lock()) {
            runtime->deliver(id, std::move(content));
          }
        });
  }

  void expire(std::uint64_t id) EXCLUDES(lock_) {
    Serving serving;
    {
      NSLockGuard guard(lock_);
      const auto found = services_.find(id);
      if (found == services_.end()) return;
      serving = found->second;
    }
    Activity::Scope scope(std::move(serving.activity));
    serving.service->serviceExtensionTimeWillExpire();
  }

 private:
  // One push being served: its service and its activity.
  struct Serving {
    std::shared_ptr<UNNotificationServiceExtension> service;
    std::shared_ptr<Activity> activity;
  };

  void deliver(std::uint64_t id, std::shared_ptr<const UNNotificationContent> content)
      EXCLUDES(lock_) {
    std::shared_ptr<Activity> activity;
    if (content) {
      NSLockGuard guard(lock_);
      if (const auto found = services_.find(id); found != services_.end()) {
        activity = found->second.activity;
      }
    }
    // A task's record is final before its completion runs, so a service
    // that delivers from a completion hands over the finished exchange. A
    // content too long for any message is not sent: the phone shows the
    // push as it came once its time is up.
    if (const std::optional<std::string> message =
            content ? ExtensionConnection::encode(
                          {id, std::move(content),
                           activity ? activity->takeTasks() : std::vector<URLSessionTaskMetrics>{}})
                    : std::nullopt) {
      // One packet is one message, whichever thread sends it. A phone that
      // is gone ends this process by itself.
      while (::send(connection_, message->data(), message->size(), MSG_NOSIGNAL) < 0 &&
             errno == EINTR) {
      }
    }
    Serving done;  // Released after the lock.
    NSLockGuard guard(lock_);
    if (const auto found = services_.find(id); found != services_.end()) {
      done = std::move(found->second);
      services_.erase(found);
    }
  }

  const int connection_;
  const PrincipalClassFactory factory_;
  NSLock lock_;
  std::unordered_map<std::uint64_t, Serving> services_ GUARDED_BY(lock_);
};

// The phone's process id from the environment variable's "descriptor:pid",
// or nothing when it is not for this descriptor. Any pid is the phone's,
// 1 included: a phone that is the first process of its namespace (a
// container's) is pid 1.
std::optional<pid_t> phoneProcess(std::string_view variable) {
  const std::string prefix = std::to_string(ExtensionConnection::kDescriptor) + ":";
  if (variable.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string digits(variable.substr(prefix.size()));
  char* end = nullptr;
  const long pid = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Starts the group's watcher: a process in the extension's process group
// that waits for the extension to end, however it ends (its death signal
// included, which no code of its own survives), and then kills the whole
// group, so that children the extension started never outlive it. Only an
// extension that leads its own group has one: no other group is ever
// killed. Called while the extension runs one thread.
void startGroupWatcher() {
  if (::getpgrp() != ::getpid()) return;
  sigset_t parentGone;
  sigemptyset(&parentGone);
  sigaddset(&parentGone, SIGUSR1);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &parentGone, &previous);
  const pid_t extension = ::getpid();
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    if (::getppid() == extension) {
      ::close_range(0, ~0U, 0);
      siginfo_t signal;
      while (::sigwaitinfo(&parentGone, &signal) < 0) {
      }
    }
    ::kill(-extension, SIGKILL);  // The group, this process last.
    ::_exit(0);
  }
  // With no watcher (the system granted no process), the phone's kill of
  // the group, which comes with every end it sees, is what remains.
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The shared session trusts the certificates the phone trusts beside the
// system's, handed over at their descriptor.
void configureSession() {
  const int trust = ExtensionConnection::kTrustDescriptor;
  if (std::optional<std::string> anchors =
          SealedMemory::read(trust, URLSessionConfiguration::kMaximumTrustAnchorBytes)) {
    URLSessionConfiguration configuration;
    configuration.additionalTrustAnchors = std::move(*anchors);
    URLSession::configureShared(std::move(configuration));
  }
}

[[noreturn]] void runExtension(pid_t phone, bool startedAhead) {
  // The extension never outlives the phone: killed when it goes, and gone
  // at once if it went before this line (`phone` is the pid the phone took
  // of itself before starting this process, never this process's parent as
  // read after the start).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != phone) ::_exit(1);
  // Every thread of the extension allocates from the one arena: a thread's
  // own arena would keep its own pages (a few hundred KiB) resident for the
  // handful of allocations an exchange makes, and the threads here seldom
  // allocate at the same moment. Before any thread starts; should it fail,
  // the process merely keeps the default.
  (void)::mallopt(M_ARENA_MAX, 1);
  startGroupWatcher();
  std::signal(SIGPIPE, SIG_IGN);

  // The descriptor is of no further use to anything in this process.
  configureSession();
  ::close(ExtensionConnection::kTrustDescriptor);
  // A process started ahead of its push has time to spare. First, while
  // one thread runs, it hands back the free heap pages and the stack pages
  // it inherited. Then the session that will send the push's request is
  // started (its callback thread and libcurl's multi handle), and that
  // thread pays its first handshake's one-time costs (the pages it writes,
  // the TLS library's state of that thread, its code run cold) in memory,
  // not on the push's way, and hands back the heap it freed.
  // After the watcher's fork, which would share those pages again and which
  // a process of several threads must not do. A push that comes meanwhile
  // is read at once; its request waits for the warm-up.
  if (startedAhead) {
    UnusedMemory::release();
    URLSession::prepareShared(URLSession::Preparation::sessionAhead);
  }

  const int connection = ExtensionConnection::kDescriptor;
  auto runtime = std::make_shared<ExtensionRuntime>(connection, principalClass().factory);
  // Left unwritten: a page of it becomes resident only once a message
  // reaches it, so a process that reads small pushes keeps a page or two of
  // it, not the whole bound. One byte more than the bound tells a longer
  // message, which is cut and so reads as nothing.
  constexpr std::size_t kBufferBytes = ExtensionConnection::kMaximumMessageBytes + 1;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  for (;;) {
    const ssize_t got = ::recv(connection, buffer.get(), kBufferBytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // The phone closed the connection: time to go.
    auto message = ExtensionConnection::decodePhoneMessage(
        std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    if (!message) continue;
    if (auto* push = std::get_if<ExtensionConnection::Push>(&*message)) {
      runtime->receive(std::move(*push));
    } else {
      runtime->expire(std::get<ExtensionConnection::Expire>(*message).id);
    }
  }
  // The phone has shown everything it handed over: what is still running
  // here is of no use to anyone, and an orderly teardown (the session's
  // thread, its connections, the TLS library) would only delay the phone's
  // own end. Nothing of the process outlives this call.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

bool NSExtensionRegisterPrincipalClass(const char* name, PrincipalClassFactory factory) {
  PrincipalClass& registered = principalClass();
  if (registered.factory != nullptr) return false;
  registered = PrincipalClass{name, factory};
  return true;
}

bool NSExtensionRegisterHost(NSExtensionHostEntry host) {
  NSExtensionHostEntry& registered = registeredHost();
  if (registered != nullptr || host == nullptr) return false;
  registered = host;
  return true;
}

bool NSExtensionPrewarm(int step) {
  switch (step) {
    case 0:
      configureSession();
      return URLSession::prepareShared(URLSession::Preparation::libraries);
    case 1:
      return URLSession::prepareShared(URLSession::Preparation::firstHandshake);
    case 2:
      Bundle::main().preload();
      // Each extension forked from here on inherits, and counts as its own,
      // every page this process has written: the heap the steps freed and
      // the stack of their finished calls are handed back first.
      UnusedMemory::release();
      return false;
    default:
      return false;
  }
}

int NSExtensionMain(int argc, char** argv) {
  if (principalClass().factory == nullptr) {
    std::fputs("RavelwickWake: no principal class is registered\n", stderr);
    return 2;
  }
  const char* variable = std::getenv(ExtensionConnection::kEnvironmentVariable);
  if (variable == nullptr) {
    if (NSExtensionHostEntry host = registeredHost()) {
      return host(argc, argv, &NSExtensionMain, &NSExtensionPrewarm);
    }
    std::fputs("RavelwickWake: not started by the phone\n", stderr);
    return 2;
  }
  const std::optional<pid_t> phone = phoneProcess(variable);
  const char* ahead = std::getenv(ExtensionConnection::kStartedAheadVariable);
  const bool startedAhead = ahead != nullptr && std::string_view(ahead) == "1";
  ::unsetenv(ExtensionConnection::kEnvironmentVariable);
  ::unsetenv(ExtensionConnection::kStartedAheadVariable);
  if (!phone) {
    std::fputs("RavelwickWake: not started by the phone\n", stderr);
    return 2;
  }
  runExtension(*phone, startedAhead);
}
