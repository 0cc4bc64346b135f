#include "phone/supervision/ExtensionEntry.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Foundation/ipc/ExtensionConnection.h"

namespace {

// Runs `body` in a forked child and returns its exit status; the child has
// the forking thread alone, whatever threads this process runs.
template <typename Body>
int inChild(Body body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void ignoreSignal(int) {}

}  // namespace

TEST(ExtensionEntryTest, OneThreadIsToldFromMany) {
  // Eleven more threads make a count that starts with the digit 1; a
  // sanitizer's own thread only adds to it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int index = 0; index < 11; ++index) {
    threads.emplace_back([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  EXPECT_FALSE(ExtensionEntry::isSingleThreaded());
  EXPECT_EQ(inChild([] { return ExtensionEntry::isSingleThreaded() ? 0 : 1; }), 0);
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

TEST(ExtensionEntryTest, ResetSignalsLeavesNoneIgnoredHandledOrBlocked) {
  const int status = inChild([] {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, ignoreSignal);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);

    ExtensionEntry::resetSignals();

    int faults = 0;
    for (int signal : ExtensionEntry::kDefaultSignals) {
      struct sigaction action {};
      ::sigaction(signal, nullptr, &action);
      if (action.sa_handler != SIG_DFL) faults |= 1;
    }
    sigset_t now;
    ::sigprocmask(SIG_BLOCK, nullptr, &now);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&now, signal) == 1) faults |= 2;
    }
    return faults;
  });
  EXPECT_EQ(status & 1, 0) << "a signal kept the phone's disposition";
  EXPECT_EQ(status & 2, 0) << "a signal stayed blocked";
  EXPECT_EQ(status, 0);
}

// What the entry point of `EntersWithItsArgumentsAndTheConnection` sees.
int entryThatChecks(int argc, char** argv) {
  const char* connection = ::getenv(ExtensionConnection::kEnvironmentVariable);
  const bool right = argc == 2 && std::string(argv[0]) == "RavelwickWake" &&
                     std::string(argv[1]) == "--extension" && argv[2] == nullptr &&
                     connection != nullptr &&
                     std::string(connection) == ExtensionEntry::connectionValue(4242);
  return right ? 7 : 1;
}

TEST(ExtensionEntryTest, EntersWithItsArgumentsAndTheConnectionAndExitsWithWhatItReturns) {
  EXPECT_EQ(inChild([] {
              ExtensionEntry::enter(4242, {"RavelwickWake", "--extension"}, entryThatChecks);
              return 0;
            }),
            7);
}
