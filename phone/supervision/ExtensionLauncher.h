// The extension launcher: a process forked from the phone at start, while the
// phone still has a single thread, which does once what every extension
// would do at its start (the prewarm step: libraries initialised, the string
// catalog and plural rules loaded) and then forks a fresh extension process
// for each request. Owned and used by the phone's loop thread alone; the
// launcher dies with the phone, and the destructor ends and reaps it. This
// is the phone's side; the launcher process's own code is LauncherProcess.
//
// Each extension is the phone's child from its start: the launcher creates
// it with CLONE_PARENT, one process creation, and answers with its pid. The
// phone reaps it and reads its exit status with waitpid and a pidfd exactly
// as for an extension it forked itself. Where the kernel refuses that (said
// once), the launcher forks a process between that forks the extension and
// exits, so the extension is reparented to the phone, made a child
// subreaper; the launcher then answers once that reparenting is done. The
// extension waits until it sees the phone as its parent, then sets its death
// signal and checks its parent again, as every extension does; it enters the
// runtime with only descriptors 0-2, its connection and the certificates to
// trust open, in a process group of its own, and holds nothing from any
// earlier extension. The phone, a subreaper, also inherits what an
// extension leaves behind (its group's watcher, its children): the host
// reaps those as they end (see ChildReaper.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Foundation/OwnedDescriptor.h"

class ExtensionLauncher {
 public:
  struct Options {
    // The extension's argv, argv[0] included.
    std::vector<std::string> arguments;
    // The executable's entry point, which every extension enters in its
    // extension role.
    int (*entry)(int argc, char** argv) = nullptr;
    // Run in the launcher with step 0, 1, ... until it returns false: what
    // the extension runtime can do ahead of a push without starting a
    // thread, in steps between which the launcher serves any request that
    // has come. May be null.
    bool (*prewarm)(int step) = nullptr;
    // Whether an extension started ahead of its push (see launch) is told
    // so, and prepares for its first push in itself while it waits: a
    // forked process pays its first TLS handshake's copied pages and cold
    // code itself, however warm the launcher.
    bool prepareAhead = false;
    // A sealed memory file of certificates to trust, kept by the launcher
    // at ExtensionConnection::kTrustDescriptor for its prewarm and for every
    // extension; -1 for none.
    int trustAnchors = -1;
  };

  // The process name the launcher runs under (/proc/PID/comm).
  static constexpr char kProcessName[] = "rvk-launcher";

  // Forks the launcher. Must be called while the process has one thread;
  // nothing, with `error` saying why, when it cannot be started.
  static std::unique_ptr<ExtensionLauncher> start(Options options, std::string& error);
  ~ExtensionLauncher();

  ExtensionLauncher(const ExtensionLauncher&) = delete;
  ExtensionLauncher& operator=(const ExtensionLauncher&) = delete;

  // Asks for a new extension process whose connection is `connection` (the
  // phone keeps its own copy of the descriptor); never waits. One started
  // `ahead` of any push prepares first (see Options); a push sent to it
  // meanwhile waits in its connection. The request's ticket, whose answer
  // comes on answerDescriptor(); nothing when the launcher is gone or does
  // not take the request (said once, and the launcher retired).
  using Ticket = std::uint64_t;
  std::optional<Ticket> request(int connection, bool ahead = false);
  // Readable (POLLIN) while an answer may be taken; -1 when none is awaited.
  int answerDescriptor() const { return outstanding_.empty() ? -1 : control_.get(); }
  // When the oldest request unanswered is given up on; nothing when none is.
  std::optional<std::chrono::steady_clock::time_point> answerDue() const;
  // Takes the answers that have come, without waiting; a launcher that has
  // closed its socket or is past answerDue() is said once and retired.
  void takeAnswers();
  // What became of request `ticket` once takeAnswers() has run: still
  // awaited (nothing), or its answer: the extension's pid, already the
  // phone's child, or 0 when the launcher could not make it (or has gone
  // before it answered). An answer is given once.
  std::optional<pid_t> answer(Ticket ticket);
  // The answer to `ticket` will never be asked for: the extension it names,
  // if any, is left to end by itself (its connection closed) and be reaped
  // as the phone's other children are.
  void abandon(Ticket ticket);
  // Whether an extension it started may be a child of the phone that no
  // answer() has named yet: a request is unanswered, or an answer is not
  // yet asked for. Such a child may already have ended, and only its
  // member may reap it, or its end is lost (see ChildReaper.h). Holds no
  // longer than the answer bound: a request past it retires the launcher.
  bool mayHaveUnnamedChildren() const { return !outstanding_.empty() || !answered_.empty(); }

  // The launcher's pid; -1 once it is gone.
  pid_t pid() const { return pid_; }
  // Readable (POLLIN) once the launcher has ended; -1 once it is gone.
  int exitDescriptor() const { return pidfd_.get(); }
  // Called once exitDescriptor() is readable: says on standard error how the
  // launcher ended, reaps it, and never asks it again.
  void ended() { retire("ended", /*quiet=*/false); }
  // Ends the launcher without waiting for it, when the phone will start no
  // further extension: its end then overlaps the rest of the phone's. Said
  // nowhere; the destructor reaps it. Later launches find it gone.
  void endNow();

 private:
  ExtensionLauncher() = default;
  // Kills (if running) and reaps the launcher; says why once unless `quiet`.
  // `mayBeEnding`: found gone, the launcher may be a moment from its end,
  // whose status then says what ended it.
  void retire(const char* why, bool quiet, bool mayBeEnding = true);

  struct Request {
    Ticket ticket;
    std::chrono::steady_clock::time_point sentAt;
  };

  pid_t pid_ = -1;
  OwnedDescriptor pidfd_;
  OwnedDescriptor control_;  // The phone's end of the request socket.
  Ticket nextTicket_ = 1;
  // Requests sent and not yet answered, in the order the launcher serves them.
  std::deque<Request> outstanding_;
  // Answers taken and not yet asked for.
  std::map<Ticket, pid_t> answered_;
  std::set<Ticket> abandoned_;
  // Whether the phone has said that extensions start the slower way.
  bool saidIndirect_ = false;
};
