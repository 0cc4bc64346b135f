// One extension process the phone started: the extension's executable in its
// extension role, leading a process group of its own (a terminal's Ctrl-C
// reaches the phone, which decides what is shown), speaking over a
// SOCK_SEQPACKET connection sized for the largest message. Owned and used by
// the phone's loop thread alone. Both ways of starting it (a fork that enters
// the executable's entry, or posix_spawn) give the same process: descriptors
// 0-2 (standard input and output on /dev/null) and the connection and
// nothing else, the default signals unblocked, the same arguments and the
// connection variable naming the phone's pid as taken before the start.
// Every kill and every reap sends SIGKILL to the whole group, so children the
// extension started go with it (a child that leaves the group escapes). The
// extension dies with the phone (its death signal), and the runtime's
// watcher in the group then kills the rest of it, even when the phone was
// killed outright. The destructor kills a process still running and reaps
// it: no zombie is left.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/OwnedDescriptor.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"

class ExtensionLauncher;

class ExtensionProcess {
 public:
  // What both start paths ask for each end's send buffer: the largest
  // message and a few more of the usual size.
  static constexpr int kSocketBuffer =
      static_cast<int>(ExtensionConnection::kMaximumMessageBytes + 8192);

  struct Launch {
    // The executable to start; the phone's own by default.
    std::string executable = "/proc/self/exe";
    // Arguments after argv[0].
    std::vector<std::string> arguments;
    // What each end of the connection asks of the kernel for its send
    // buffer (which bounds one message); the kernel may grant less, and the
    // connection then carries less.
    int socketBuffer = kSocketBuffer;
    // The executable's own entry point, when it is the phone's executable.
    // While the phone has a single thread, the extension is a fork that
    // enters it directly: the process is already loaded, so the extension
    // starts without a second exec. Otherwise (and when null) it is
    // started from `executable`.
    int (*entry)(int argc, char** argv) = nullptr;
    // When set, every extension is forked by this launcher (owned by the
    // caller, alive as long as the Launch is used); once it is gone, the
    // extension is started as above.
    ExtensionLauncher* launcher = nullptr;
    // A sealed memory file of PEM certificates to trust, placed at
    // ExtensionConnection::kTrustDescriptor in every extension; -1 for
    // none. The caller keeps it open while extensions are started.
    int trustAnchors = -1;
  };

  // Starts the process; one started `ahead` of any push prepares for its
  // first push while it waits (when the launcher starts it). Nothing, with
  // `error` saying why, when it cannot be. With the launcher the process is
  // pending until settle() finds the launcher's answer: it has no pid yet,
  // and what is sent to it waits.
  static std::unique_ptr<ExtensionProcess> start(const Launch& launch, std::string& error,
                                                 bool ahead = false);
  ~ExtensionProcess();

  // While pending, asks the launcher's answer (after its takeAnswers()):
  // `waiting`, or the process runs (`started`; `broken` when what waited
  // could not be sent), started by the launcher or, when the launcher could
  // not or has gone, here (a fork or a spawn, with the same guarantees).
  // `failed`, with `error` saying why: nothing runs, and the process counts
  // as reaped. `started` once no longer pending.
  enum class Settled { waiting, started, broken, failed };
  Settled settle(std::string& error);
  bool pending() const { return launcher_ != nullptr; }

  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Readable (POLLIN) once the process has ended.
  int exitDescriptor() const { return pidfd_.get(); }
  // The phone's end of the connection; -1 once closed.
  int connection() const { return connection_.get(); }

  // Queues `message` and sends what the connection takes now. A full
  // connection is not a broken one: what it does not take waits (POLLOUT).
  enum class Sent { queued, tooLarge, broken };
  // `tooLarge`: longer than this connection can carry; nothing is queued and
  // the connection is as before. `broken`: closed, or the other end gone.
  Sent send(std::string message);
  // True while queued messages wait for the connection to take them (POLLOUT).
  bool wantsToSend() const { return launcher_ == nullptr && !outbox_.empty(); }
  // Sends what the connection takes now; false when it is broken.
  bool flush();

  enum class Received { message, nothing, tooLong, closed };
  // One message into `message`, without waiting. `tooLong` when the other end
  // sent a message longer than any the phone accepts (it is dropped);
  // `closed` when the other end has gone.
  Received receive(std::string& message);

  // The extension sees the end of its connection and exits by itself. A
  // pending one is given up: it counts as reaped.
  void closeConnection();

  // Private footprint in bytes, as the phone counts it: the extension
  // process's own resident anonymous plus resident shared-memory pages
  // (RssAnon + RssShmem, in KiB of 1024 bytes). Not counted: its children,
  // file-backed pages, and memory it never maps (a memfd it only writes to
  // holds pages no counter of the process shows). Nothing once it cannot be
  // read.
  std::optional<std::size_t> privateFootprint();

  // SIGKILL to the process group (its leader is not yet reaped, so the
  // group's id is still this process's). Idempotent.
  void kill();

  // Reaps the process once it has ended, first killing what is left of its
  // group: how it ended ("exited with status 3", "killed by signal 9
  // (Killed)"). Nothing while it still runs.
  std::optional<std::string> reap();
  bool reaped() const { return reaped_; }
  // After reaping: the signal that ended it, 0 when it exited.
  int endSignal() const { return endSignal_; }

 private:
  ExtensionProcess() = default;
  // Opens the process descriptor and the status file of the started child.
  bool watch(std::string& error);
  // A new connection in place of any earlier one, each end's send buffer
  // asked to be `socketBuffer` bytes; the child's end, or -1 with `error` set.
  int openConnection(int socketBuffer, std::string& error);
  // Forks or spawns the extension with `childEnd` (closed here).
  bool startDirectly(const Launch& launch, int childEnd, std::string& error);
  // A pending process that will never be asked for again counts as reaped.
  void abandon();

  pid_t pid_ = -1;
  OwnedDescriptor pidfd_;
  OwnedDescriptor connection_;
  OwnedDescriptor status_;  // /proc/PID/status, read again for each footprint.
  bool reaped_ = false;
  int endSignal_ = 0;
  std::size_t largestMessage_ = 0;  // What one send on the connection carries.
  std::deque<std::string> outbox_;
  // While pending: the launcher asked, the request's ticket, and how to
  // start it here should the launcher not.
  ExtensionLauncher* launcher_ = nullptr;
  std::uint64_t ticket_ = 0;
  Launch direct_;
};
