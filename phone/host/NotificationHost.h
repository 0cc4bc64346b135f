// The phone's notification host. It reads pushes, shows the ones no
// extension may change at once, and hands the others to an extension process
// it starts and watches, keeping the phone's promises: every push read is
// shown exactly once and its line written; an extension that crashes, is
// killed, passes the memory ceiling or hangs past its time costs no push
// (each one it held is shown as sent); at most `window` pushes are with the
// extension at once, and input is read only as they are shown. An extension
// that breaks the protocol (a message the phone cannot read, a delivery for
// a push it does not hold) is ended. One that holds a push past its grace
// is given no new push and ends once it holds none still in time; at most
// two extension processes run at once (the oldest makes room; these rules
// of its processes are ExtensionPool's). Each round of the loop takes a few
// messages from each extension, then serves timers, signals, output and
// input. Everything runs on the thread that calls `run`,
// apart from the output writer's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "phone/host/LineReader.h"
#include "phone/host/PushOutcome.h"
#include "phone/host/PushPayload.h"
#include "phone/host/ReceiptMemory.h"
#include "phone/output/OutputWriter.h"
#include "phone/supervision/ChildReaper.h"
#include "phone/supervision/ExtensionPool.h"
#include "phone/supervision/ExtensionProcess.h"
#include "platform/Foundation/LongestDuration.h"
#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/OwnedDescriptor.h"
#include "platform/UserNotifications/UNNotificationRequest.h"

class NotificationHost {
 public:
  using Duration = std::chrono::duration<double>;

  // An extension's memory ceiling unless told otherwise: the phone's own.
  static constexpr std::size_t kDefaultMemoryLimitBytes = std::size_t{24} << 20;

  struct Options {
    // How long an extension may work on one push before it is warned, and
    // how long after the warning the phone shows the push as sent. Both are
    // bounded to between zero and kLongestDuration.
    Duration expireAfter = std::chrono::seconds(30);
    Duration grace = std::chrono::seconds(1);
    // An extension that has held no push for this long ends, as on the
    // phone, and the next push starts a new one; a routine end, not said on
    // standard error. Bounded like the durations above.
    Duration extensionIdle = std::chrono::seconds(30);
    // An extension whose private footprint passes this is killed.
    std::size_t memoryLimitBytes = kDefaultMemoryLimitBytes;
    // Wake pushes with the extension (handed over and not yet written out)
    // at once. As many more may wait for room, and as many ordinary pushes
    // for their lines to be written; input is read only while both have room.
    std::size_t window = 64;
    ExtensionProcess::Launch extension;
    // A signalfd of SIGCHLD (or -1): once it is readable, every ended child
    // of the phone that is neither an extension nor its launcher is reaped.
    int childEnded = -1;
    // Called on the loop's thread when a stop signal arrives, before the
    // pushes not yet shown are shown as sent: a source of pushes stops here.
    std::function<void()> onStop;
    // Whether `onShown` is given the records whole; otherwise its `tasks`
    // hold only what the outcome reads: the last task, without its
    // requests' header fields and bodies (the whole delivery is checked
    // all the same).
    bool wholeRecords = true;
    // Called on the loop's thread as each push is shown, with what became of
    // it, the time from its reading to its showing, and what the extension's
    // session recorded of the exchanges made for it (empty when the
    // extension delivered nothing), and the line written for it (without
    // its newline). It must not call back into the host.
    std::function<void(const PushPayload::Origin& origin, const PushOutcome::Outcome& outcome,
                       std::chrono::milliseconds elapsed,
                       const std::vector<URLSessionTaskMetrics>& tasks, std::string_view line)>
        onShown;
    // The time every push's expiry and grace and every footprint check are
    // counted on; called on the loop's thread. Tests move it on.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  };

  // Reads JSON lines from `input` (-1: none; pushes come only through
  // `offer`, and the host serves until stopped) and writes shown pushes to
  // `output`. A readable `stopSignals` (a signalfd, or -1) stops the host.
  NotificationHost(Options options, int input, int output, int stopSignals = -1);
  ~NotificationHost();

  NotificationHost(const NotificationHost&) = delete;
  NotificationHost& operator=(const NotificationHost&) = delete;

  // 0 when the host has every descriptor it needs to run; otherwise the
  // errno of the one it could not make, named in `what`. A host that cannot
  // run must not be run (its loop could not learn that a line was written).
  int setupError(std::string& what) const;

  // Runs until input has ended and every push read has been shown and
  // written; or until a stop signal, after which every push read and not yet
  // shown is shown as sent; or until writing fails. Returns the exit status:
  // 0; 1 after a bad line or a failed read or write; 128 + the signal.
  int run();

  // Hands over a push the push service accepted, to be shown with its
  // apns-id and `delivery` (see PushPayload::Origin); safe from any thread,
  // never waits. False when the host has no room for it now or has stopped.
  // Room is counted apart for the two kinds: a window's worth of wake pushes
  // may wait for the extension, and a window's worth of ordinary pushes for
  // output to take their lines, so wake pushes held up by a slow server never
  // cost an ordinary push its place, and an unread output refuses both.
  bool offer(std::string apnsId, JSONValue payload, JSONValue delivery = JSONValue())
      EXCLUDES(offeredLock_);

  // A source of pushes served by the loop beside its own descriptors, so
  // that what it offers reaches the loop with no thread between: whenever
  // `descriptor` is readable the loop calls `serve`, which must not wait,
  // and takes in the same round what it offered. Once `serve` returns false
  // the source has ended and is polled no more; nor is it served after a
  // stop signal. Set before run().
  void serveOnLoop(int descriptor, std::function<bool()> serve);

 private:
  using Clock = std::chrono::steady_clock;
  using Extension = ExtensionPool::Member;
  struct Push {
    PushPayload::Origin origin;
    std::shared_ptr<const UNNotificationRequest> request;
    enum class Stage { working, warned, shown } stage = Stage::working;
    Clock::time_point deadline;
    Clock::time_point readAt, handedAt;
    std::optional<Clock::time_point> warnedAt;
    // The extension holding the push; null once it delivered or ended.
    Extension* holder = nullptr;
  };
  struct Waiting {
    PushPayload::Origin origin;
    std::shared_ptr<const UNNotificationRequest> request;
    Clock::time_point readAt;
  };

  void takeInput(bool stopping);
  void handleLine(std::size_t line, const std::string& text, bool overlong, bool stopping);
  void handlePayload(PushPayload::Origin origin, const JSONValue& payload, bool stopping);
  void takeOffered(bool stopping) EXCLUDES(offeredLock_);
  void handOver(PushPayload::Origin origin, std::shared_ptr<const UNNotificationRequest> request,
                Clock::time_point readAt);
  Extension* currentExtension();
  // With the launcher, keeps one extension process started ahead while none
  // is current, so that a push after an idle end or a crash finds one ready
  // (within the process bound); at most one start per wake push handed over.
  void keepStandby();
  // False when the connection has closed.
  // Takes at most a few messages; the rest wait for the next round.
  bool receiveDeliveries(Extension& extension);
  static bool hasExited(const Extension& extension);
  // `final`: the phone's own reason; otherwise how the process is found to
  // have ended, once reaped, says more and replaces it.
  void endExtension(Extension& extension, std::string because, bool final = true);
  // Reaps the process if it has ended, and takes how it ended as the reason
  // where that says more; false while it still runs.
  bool learnHowItEnded(Extension& extension);
  // Once the process has ended: reaped, ended, and its end said once.
  void reap(Extension& extension);
  // Reaps the phone's children that are neither an extension nor its
  // launcher, once one has ended and the launcher can have made none the
  // phone cannot name yet (see ChildReaper.h).
  void reapStrayChildren();
  // Takes the launcher's answers: each extension it answered for runs, and
  // one it could not start (or went before it answered) is started here.
  void settleStarts();
  // Says once that an extension cannot be started.
  void sayStartFailure(const std::string& error);
  void runTimers(Clock::time_point now);
  // Shows a wake push; `endedBecause` is said for a push shown because its
  // extension ended, `tasks` are the delivered record.
  void show(std::uint64_t id, Push& push, const UNNotificationContent& content, const char* via,
            PushOutcome::Shown how, std::string_view endedBecause = {},
            const std::vector<URLSessionTaskMetrics>* tasks = nullptr);
  void showOrdinary(const PushPayload::Origin& origin, const UNNotificationContent& content,
                    Clock::time_point readAt, PushOutcome::Shown how);
  // The shown push's line, with what became of it; tells `onShown`.
  std::string describeShown(const PushPayload::Origin& origin, const char* via,
                            const UNNotificationContent& content, PushOutcome::Observed observed,
                            Clock::time_point readAt);
  bool takeWritten();
  bool finished() const;
  void stop();
  void shutDownExtensions();
  Clock::time_point nextDeadline(Clock::time_point now) const;

  const Options options_;
  const Clock::duration expireAfter_;
  const Clock::duration grace_;
  const int stopSignals_;
  LineReader input_;
  OutputWriter output_;
  bool inputEnded_ = false;
  std::size_t lineNumber_ = 0;
  std::uint64_t nextId_ = 1;  // 0 marks a push that never reached an extension.
  std::map<std::uint64_t, Push> wakePushes_;
  // The receipts of the last wake pushes shown, so that one seen again is said.
  ReceiptMemory receipts_;
  std::size_t ordinaryUnwritten_ = 0;
  // Wake pushes read while the window was full, in order; at most `window`.
  // Ordinary pushes behind them are still read and shown.
  std::deque<Waiting> waiting_;
  ExtensionPool pool_;
  bool startFailureSaid_ = false;
  StrayChildren strays_;
  std::string receiveBuffer_;  // Reused for every message from an extension.
  bool failed_ = false;        // A bad line or a failed read.
  std::optional<int> stoppedBy_;

  // The source served on the loop (-1: none).
  int sourceDescriptor_ = -1;
  std::function<bool()> serveSource_;

  // Pushes offered from other threads, not yet taken by the loop.
  int offeredReadyError_ = 0;           // errno of making offeredReady_, or 0.
  const OwnedDescriptor offeredReady_;  // An eventfd.
  NSLock offeredLock_;
  struct Offered {
    PushPayload::Origin origin;
    JSONValue payload;
  };
  std::deque<Offered> offeredWake_ GUARDED_BY(offeredLock_);
  std::deque<Offered> offeredOrdinary_ GUARDED_BY(offeredLock_);
  bool offersClosed_ GUARDED_BY(offeredLock_) = false;
};
