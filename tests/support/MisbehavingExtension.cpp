// A test extension: a principal class that misbehaves as each push's
// "misbehave" member says, linked with the real runtime into a program of its
// own. Started from a shell or a test it is the phone; started by the phone it
// is the extension, exactly as the product's executable is.
//
//   (absent)        delivers at once with the body "changed by the extension"
//   "crash"         SIGSEGV in didReceive
//   "abort"         SIGABRT in didReceive
//   "exit"          exits with status 3 in didReceive
//   "leak"          touches "leakMiB" (default 64) MiB and never delivers
//   "hang"          never returns from didReceive
//   "never"         keeps the handler and never calls it
//   "onWarning"     delivers the changed body when warned
//   "afterWarning"  delivers the changed body from a thread of its own
//                   "delayMs" (default 20) after the warning
//   "later"         delivers the changed body from a thread of its own
//                   "delayMs" after didReceive
//   "twice"         delivers, then sends the same delivery again
//   "foreign"       delivers for a push it was never given, then its own
//   "flood"         four threads send 16 KiB deliveries for a push it was
//                   never given, without pause, until the process ends
//   "garbage"       sends a message that is not a delivery
//   "oversized"     sends a message one byte longer than the phone reads
//   "brokenRecord"  sends a delivery for a push it was never given whose
//                   content is well formed and whose record is broken only
//                   in a request's header field (three texts, not two)
//   "census"        delivers the body "N services alive": the services of
//                   this process not yet destroyed, itself included
//   "slow"          sleeps "delayMs" on the main thread (reading nothing),
//                   then does what "then" says (default: delivers)
//   "descriptor"    delivers with the body "open" or "closed": whether
//                   descriptor "fd" is open in the extension
//   "fork"          starts a child that waits for ever, and delivers with
//                   the child's pid as the body
//   "pid"           delivers with its own pid as the body
//   "random"        delivers 16 bytes from OpenSSL's generator, in hex, as
//                   the body
//   "mainThread"    delivers "reachable" when a thread of its own reaches
//                   the process's first thread by its pthread_t
//                   (pthread_kill with no signal, which goes by the thread id
//                   the C library keeps), else the error's name
//   "stuck"         delivers, then never returns: the connection's end goes
//                   unread
//   "grow"          touches pages until its footprint (RssAnon + RssShmem,
//                   as it reads it itself) reaches "toKiB"; anonymous pages,
//                   or shared memory with "shared": true; delivers "delayMs"
//                   after the warning, so the phone reads it grown a while
#include <fcntl.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "phone/cli/PhoneMain.h"
#include "platform/Foundation/NSExtensionMain.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"
#include "platform/UserNotifications/UNNotificationServiceExtension.h"

namespace {

constexpr char kChangedBody[] = "changed by the extension";

std::string misbehaviour(const UNNotificationContent& content) {
  const JSONValue& userInfo = content.userInfo();
  const auto found = userInfo.find("misbehave");
  return found != userInfo.end() && found->is_string() ? found->get<std::string>() : "";
}

long number(const UNNotificationContent& content, const char* key, long fallback) {
  const JSONValue& userInfo = content.userInfo();
  const auto found = userInfo.find(key);
  return found != userInfo.end() && found->is_number_integer() ? found->get<long>() : fallback;
}

std::shared_ptr<const UNNotificationContent> changed(const UNNotificationContent& content) {
  auto copy = std::static_pointer_cast<UNMutableNotificationContent>(content.mutableCopy());
  copy->setBody(kChangedBody);
  return copy;
}

// Sends a raw message on the connection, as a broken extension might.
void sendRaw(const std::optional<std::string>& message) {
  if (!message) std::abort();
  (void)::send(ExtensionConnection::kDescriptor, message->data(), message->size(), MSG_NOSIGNAL);
}

// This process's RssAnon + RssShmem in KiB, read here independently of the
// phone's own reading.
long footprintKiB() {
  std::ifstream file("/proc/self/status");
  long total = 0;
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string name;
    long kib = 0;
    if (fields >> name >> kib && (name == "RssAnon:" || name == "RssShmem:")) total += kib;
  }
  return total;
}

// Touches pages of a mapping of its own until the footprint reaches `kib`.
void growTo(long kib, bool shared) {
  const std::size_t bytes = static_cast<std::size_t>(kib) << 10;
  int memory = -1;
  if (shared) {
    memory = static_cast<int>(::syscall(SYS_memfd_create, "grow", 0));
    if (memory < 0 || ::ftruncate(memory, static_cast<off_t>(bytes)) != 0) std::abort();
  }
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        shared ? MAP_SHARED : (MAP_PRIVATE | MAP_ANONYMOUS), memory, 0);
  if (mapped == MAP_FAILED) std::abort();
  char* pages = static_cast<char*>(mapped);
  // Half of what is missing at a time, so that it closes in quickly
  // without passing the mark.
  std::size_t offset = 0;
  for (long missing; offset < bytes && (missing = kib - footprintKiB()) > 0;) {
    const std::size_t step = std::max<std::size_t>(static_cast<std::size_t>(missing) << 9, 4096);
    for (const std::size_t end = std::min(bytes, offset + step); offset < end; offset += 4096) {
      pages[offset] = 1;
    }
  }
}

// Dies of `signal` as a crash would, past any sanitizer runtime's handler:
// the disposition is reset and the signal sent by the kernel's own calls.
[[noreturn]] void dieOf(int signal) {
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } defaultAction{SIG_DFL, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, signal, &defaultAction, nullptr, sizeof(unsigned long));
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal);
  ::_exit(127);
}

// The phone's id for the push with request identifier "line-N" is not known
// to the extension; deliveries it forges use ids far from any real one.
constexpr std::uint64_t kForeignId = 1u << 30;

// Services of this process constructed and not yet destroyed.
std::atomic<int> servicesAlive{0};
// The process's first thread, the one main() runs on.
pthread_t firstThread;

class MisbehavingService final : public UNNotificationServiceExtension {
 public:
  MisbehavingService() { ++servicesAlive; }
  ~MisbehavingService() override { --servicesAlive; }

  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler contentHandler) override {
    const UNNotificationContent& content = *request->content();
    std::string what = misbehaviour(content);
    const long delay = number(content, "delayMs", 20);
    if (what == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      const auto then = content.userInfo().find("then");
      what = then != content.userInfo().end() && then->is_string() ? then->get<std::string>() : "";
    }
    if (what == "crash") dieOf(SIGSEGV);
    if (what == "abort") dieOf(SIGABRT);
    if (what == "exit") ::_exit(3);
    if (what == "hang") {
      for (;;) ::pause();
    }
    if (what == "leak") {
      const std::size_t bytes = static_cast<std::size_t>(number(content, "leakMiB", 64)) << 20;
      leaked_.resize(bytes);
      std::memset(leaked_.data(), 1, bytes);
    }
    if (what == "census") {
      auto copy = std::static_pointer_cast<UNMutableNotificationContent>(content.mutableCopy());
      copy->setBody(std::to_string(servicesAlive.load()) + " services alive");
      std::move(contentHandler)(std::move(copy));
      return;
    }
    if (what == "garbage") sendRaw("{\"kind\":\"deliver\",\"id\":\"not a number\"}");
    if (what == "oversized")
      sendRaw(std::string(ExtensionConnection::kMaximumMessageBytes + 1, ' '));
    if (what == "brokenRecord") {
      URLSessionTaskMetrics task;
      task.transactions.emplace_back().requestHeaders = {{"a", "b"}};
      std::optional<std::string> message = ExtensionConnection::encode(
          ExtensionConnection::Delivery{kForeignId, request->content(), {task}});
      if (!message) std::abort();
      constexpr std::string_view kField = R"(["a","b"])";
      const std::size_t at = message->find(kField);
      if (at == std::string::npos) std::abort();
      message->replace(at, kField.size(), R"(["a","b","c"])");
      sendRaw(message);
    }
    if (what == "flood") {
      auto forged = std::static_pointer_cast<UNMutableNotificationContent>(content.mutableCopy());
      forged->setBody(std::string(16 * 1024, 'f'));
      const std::optional<std::string> message =
          ExtensionConnection::encode(ExtensionConnection::Delivery{kForeignId, forged});
      for (int thread = 0; thread < 4; ++thread) {
        std::thread([message] {
          for (;;) sendRaw(message);
        }).detach();
      }
      return;
    }
    if (what == "descriptor") {
      auto reply = std::static_pointer_cast<UNMutableNotificationContent>(content.mutableCopy());
      const int descriptor = static_cast<int>(number(content, "fd", -1));
      reply->setBody(::fcntl(descriptor, F_GETFD) >= 0 ? "open" : "closed");
      std::move(contentHandler)(reply);
      return;
    }
    if (what == "pid") {
      auto reply = std::static_pointer_cast<UNMutableNotificationContent>(content.mutableCopy());
      reply->setBody(std::to_string(::getpid()));
      std::move(contentHandler)(reply);
      return;
    }
    if (what == "random") {
      unsigned char bytes[16];
      std::string hex = "no random bytes";
      if (RAND_bytes(bytes, sizeof bytes) == 1) {
        hex.clear();
        for (unsigned char byte : bytes) {
          constexpr char kDigits[] = "0123456789abcdef";
          hex += kDigits[byte >> 4];
          hex += kDigits[byte & 0xf];
        }
      }
      auto reply = std::static_pointer_cast<UNMutableNotificationContent>(content.mutableCopy());
      reply->setBody(hex);
      std::move(contentHandler)(reply);
      return;
    }
    if (what == "mainThread") {
      int error = 0;
      std::thread([&error] { error = ::pthread_kill(firstThread, 0); }).join();
      auto reply = std::static_pointer_cast<UNMutableNotificationContent>(content.mutableCopy());
      reply->setBody(error == 0 ? "reachable" : ::strerrorname_np(error));
      std::move(contentHandler)(reply);
      return;
    }
    if (what == "fork") {
      const pid_t child = ::fork();
      if (child == 0) {
        for (;;) ::pause();
      }
      auto reply = std::static_pointer_cast<UNMutableNotificationContent>(content.mutableCopy());
      reply->setBody(std::to_string(child));
      std::move(contentHandler)(reply);
      return;
    }
    if (what == "stuck") {
      std::move(contentHandler)(changed(content));
      for (;;) ::pause();
    }
    if (what == "grow") {
      const auto shared = content.userInfo().find("shared");
      growTo(number(content, "toKiB", 0),
             shared != content.userInfo().end() && shared->is_boolean() && shared->get<bool>());
    }
    if (what == "foreign") {
      sendRaw(
          ExtensionConnection::encode(ExtensionConnection::Delivery{kForeignId, changed(content)}));
    }
    if (what == "later") {
      std::thread([handler = std::move(contentHandler), content = changed(content),
                   delay]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::move(handler)(content);
      }).detach();
      return;
    }
    if (what == "leak" || what == "never" || what == "onWarning" || what == "afterWarning" ||
        what == "grow") {
      std::lock_guard guard(mutex_);
      handler_ = std::move(contentHandler);
      content_ = changed(content);
      delay_ = delay;
      what_ = what;
      return;
    }
    std::move(contentHandler)(changed(content));
    if (what == "twice") {
      // The phone's id is the one the runtime used; a duplicate of every id
      // around it stands in for "the same delivery again".
      for (std::uint64_t id = 1; id <= 64; ++id) {
        sendRaw(ExtensionConnection::encode(ExtensionConnection::Delivery{id, changed(content)}));
      }
    }
  }

  void serviceExtensionTimeWillExpire() override {
    std::unique_lock guard(mutex_);
    if (!handler_) return;
    UNNotificationContentHandler handler = std::move(*handler_);
    handler_.reset();
    if (what_ == "onWarning") {
      guard.unlock();
      std::move(handler)(content_);
    } else if (what_ == "afterWarning" || what_ == "grow") {
      std::thread([handler = std::move(handler), content = content_, delay = delay_]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::move(handler)(content);
      }).detach();
    } else {
      handler_ = std::move(handler);  // "never" and "leak" keep it.
    }
  }

 private:
  std::mutex mutex_;
  std::optional<UNNotificationContentHandler> handler_;
  std::shared_ptr<const UNNotificationContent> content_;
  long delay_ = 20;
  std::string what_;
  std::vector<char> leaked_;
};

}  // namespace

NS_EXTENSION_PRINCIPAL_CLASS(RavelwickWakeTests, MisbehavingService);

namespace {

// The extension's entry however the phone starts it: from main when
// spawned, entered directly when forked by the phone or made by its
// launcher. An extension that ends as it starts, before it reads anything:
// with RAVELWICK_TEST_EXIT_AT_START=N in the phone's environment, every
// extension process exits with status N.
int enterExtension(int argc, char** argv) {
  if (const char* status = std::getenv("RAVELWICK_TEST_EXIT_AT_START")) ::_exit(std::atoi(status));
  return NSExtensionMain(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  firstThread = ::pthread_self();
  if (std::getenv(ExtensionConnection::kEnvironmentVariable) != nullptr) {
    return enterExtension(argc, argv);
  }
  // The phone, whose extensions enter through the entry above.
  return PhoneMain(argc, argv, &enterExtension, &NSExtensionPrewarm);
}
