/*
 * Brings a new process into an extension's starting state and runs its entry point. enter is the
 * whole path: signals, connection variable, argv, then an exit with the entry's result. The thread
 * check stands apart, for use before a fork.
 */
#include "phone/supervision/ExtensionEntry.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/Foundation/ipc/ExtensionConnection.h"

bool ExtensionEntry::isSingleThreaded(int* unreadable) {
  if (unreadable != nullptr) *unreadable = 0;
  const int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (status < 0) {
    if (unreadable != nullptr) *unreadable = errno;
    return false;
  }
  char text[4096];
  const ssize_t got = ::read(status, text, sizeof text - 1);
  // Kept before close, which may change errno; a read of zero bytes sets none, so it counts as
  // EIO.
  const int error = got < 0 ? errno : EIO;
  ::close(status);
  if (got <= 0) {
    if (unreadable != nullptr) *unreadable = error;
    return false;
  }
  const std::string_view fields(text, static_cast<std::size_t>(got));
  // The closing newline keeps a count of 12 from matching as 1.
  return fields.find("\nThreads:\t1\n") != std::string_view::npos;
}

std::string ExtensionEntry::connectionValue(pid_t phone) {
  return std::to_string(ExtensionConnection::kDescriptor) + ":" + std::to_string(phone);
}

std::vector<char*> ExtensionEntry::argumentVector(std::vector<std::string>& texts) {
  std::vector<char*> arguments;
  for (std::string& text : texts) arguments.push_back(text.data());
  arguments.push_back(nullptr);
  return arguments;
}

void ExtensionEntry::resetSignals() {
  // Dispositions go first: a pending signal is delivered once unblocked, and must not meet an
  // inherited handler.
  for (int signal : kDefaultSignals) ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void ExtensionEntry::enter(pid_t phone, std::vector<std::string> arguments,
                           int (*entry)(int argc, char** argv)) {
  resetSignals();
  ::setenv(ExtensionConnection::kEnvironmentVariable, connectionValue(phone).c_str(), 1);
  // These pointers lead into `arguments`, which must stay unchanged while the entry runs.
  std::vector<char*> argv = argumentVector(arguments);
  ::_exit(entry(static_cast<int>(arguments.size()), argv.data()));
}
