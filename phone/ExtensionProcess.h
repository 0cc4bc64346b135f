// One extension process the phone started: the extension's executable in its
// extension role, in a process group of its own (a terminal's Ctrl-C reaches
// the phone, which decides what is shown), speaking over a SOCK_SEQPACKET
// connection. Owned and used by the phone's loop thread alone. The
// destructor kills a process still running and reaps it: no zombie is left.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ExtensionProcess {
 public:
  struct Launch {
    // The executable to start; the phone's own by default.
    std::string executable = "/proc/self/exe";
    // Arguments after argv[0].
    std::vector<std::string> arguments;
    // The executable's own entry point, when it is the phone's executable.
    // While the phone has a single thread, the extension is a fork that
    // enters it directly: the process is already loaded, so the extension
    // starts without a second exec. Otherwise (and when null) it is
    // started from `executable`.
    int (*entry)(int argc, char** argv) = nullptr;
    // A sealed memory file of PEM certificates to trust, placed at
    // ExtensionConnection::kTrustDescriptor in every extension; -1 for
    // none. The caller keeps it open while extensions are started.
    int trustAnchors = -1;
  };

  // Starts the process. Nothing, with `error` saying why, when it cannot be.
  static std::unique_ptr<ExtensionProcess> start(const Launch& launch, std::string& error);
  ~ExtensionProcess();

  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Readable (POLLIN) once the process has ended.
  int exitDescriptor() const { return pidfd_; }
  // The phone's end of the connection; -1 once closed.
  int connection() const { return connection_; }

  // Queues `message` and sends what the connection takes now. False when the
  // connection is closed or broken.
  bool send(std::string message);
  // True while queued messages wait for the connection to take them (POLLOUT).
  bool wantsToSend() const { return !outbox_.empty(); }
  // Sends what the connection takes now; false when it is broken.
  bool flush();

  enum class Received { message, nothing, closed };
  // One message into `message`, without waiting. `closed` when the other end
  // has gone, or sent a message longer than any the phone accepts.
  Received receive(std::string& message);

  // The extension sees the end of its connection and exits by itself.
  void closeConnection();

  // Private footprint in bytes, as the phone counts it: resident anonymous
  // plus shared-memory pages. Nothing once it cannot be read.
  std::optional<std::size_t> privateFootprint();

  // SIGKILL through the process descriptor (never a reused pid). Idempotent.
  void kill();

  // Reaps the process once it has ended: how it ended ("exited with status
  // 3", "killed by signal 9 (Killed)"). Nothing while it still runs.
  std::optional<std::string> reap();
  bool reaped() const { return reaped_; }

 private:
  ExtensionProcess() = default;
  // Opens the process descriptor and the status file of the started child.
  bool watch(std::string& error);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int connection_ = -1;
  int status_ = -1;  // /proc/PID/status, read again for each footprint.
  bool reaped_ = false;
  std::deque<std::string> outbox_;
};
