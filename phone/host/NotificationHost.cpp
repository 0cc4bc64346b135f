// Longer than most units, on purpose: this is the host's one loop and the
// life of a push from its reading to its showing (taken, handed over, warned,
// shown once), which read best as one state machine in one place. What has a
// rule of its own lives beside it: the pool's policy (ExtensionPool), the
// extension's process (ExtensionProcess), the reading of lines (LineReader),
// the outcome (PushOutcome) and the output (OutputWriter).

#include "phone/host/NotificationHost.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "phone/host/PushPayload.h"
#include "phone/host/WakeMembers.h"
#include "phone/output/StandardError.h"
#include "phone/supervision/ChildReaper.h"
#include "phone/supervision/ExtensionLauncher.h"
#include "phone/supervision/ProcessEnd.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"

namespace {

// How long an extension has to exit by itself once the phone is done with it.
constexpr std::chrono::seconds kExitAllowance{1};
// Messages taken from one extension in one round of the loop, so that an
// extension that sends without pause cannot keep the loop from its timers,
// signals, output and input.
constexpr int kMessagesPerRound = 16;

// The loop's waits: input, output, stop signals, offers, ended children,
// the launcher's end, the launcher's answers, the source served on the loop,
// then two for each extension (its connection, its end).
constexpr std::size_t kSourceWait = 7;
constexpr std::size_t kFirstExtensionWait = 8;

// A duration the steady clock can add to now without overflowing: negative
// becomes zero, more than a year becomes a year.
std::chrono::steady_clock::duration boundedDuration(NotificationHost::Duration duration) {
  constexpr NotificationHost::Duration kLongest = std::chrono::hours(24 * 365);
  if (!(duration.count() > 0)) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min(duration, kLongest));
}

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

constexpr char kConnectionClosed[] = "closed its connection";

std::string signalName(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// The host whose loop is serving its source on this thread, while it does.
thread_local const NotificationHost* tServingHost = nullptr;

// A non-blocking eventfd; -1 with `error` set when none can be made.
int eventDescriptor(int& error) {
  const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) error = errno;
  return made;
}

}  // namespace

NotificationHost::NotificationHost(Options options, int input, int output, int stopSignals)
    : options_(std::move(options)),
      expireAfter_(boundedDuration(options_.expireAfter)),
      grace_(boundedDuration(options_.grace)),
      stopSignals_(stopSignals),
      input_(input, PushPayload::kMaximumBytes),
      output_(output),
      pool_(boundedDuration(options_.extensionIdle), options_.memoryLimitBytes),
      offeredReady_(eventDescriptor(offeredReadyError_)) {}

NotificationHost::~NotificationHost() = default;

int NotificationHost::setupError(std::string& what) const {
  const int error = offeredReadyError_ != 0 ? offeredReadyError_ : output_.setupError();
  if (error != 0) what = "cannot make an eventfd";
  return error;
}

bool NotificationHost::offer(std::string apnsId, JSONValue payload, JSONValue delivery) {
  const bool wake = PushPayload::reachesServiceExtension(payload);
  bool atOnce = false;
  {
    NSLockGuard guard(offeredLock_);
    std::deque<Offered>& queue = wake ? offeredWake_ : offeredOrdinary_;
    if (offersClosed_ || queue.size() >= options_.window) return false;
    // Offered by the source the loop is serving, on the loop's thread: taken
    // at once where takeOffered would take it next, before the source answers
    // its client. Never ahead of queued offers.
    atOnce = tServingHost == this && offeredOrdinary_.empty() && offeredWake_.empty() &&
             ordinaryUnwritten_ < options_.window && (!wake || waiting_.size() < options_.window);
    if (!atOnce) {
      queue.push_back(Offered{PushPayload::Origin{0, std::move(apnsId), std::move(delivery)},
                              std::move(payload)});
    }
  }
  if (atOnce) {
    handlePayload(PushPayload::Origin{0, std::move(apnsId), std::move(delivery)}, payload,
                  /*stopping=*/false);
    return true;
  }
  const std::uint64_t one = 1;
  (void)!::write(offeredReady_.get(), &one, sizeof one);
  return true;
}

void NotificationHost::serveOnLoop(int descriptor, std::function<bool()> serve) {
  sourceDescriptor_ = descriptor;
  serveSource_ = std::move(serve);
}

void NotificationHost::takeOffered(bool stopping) {
  std::uint64_t count = 0;
  (void)!::read(offeredReady_.get(), &count, sizeof count);
  for (;;) {
    Offered next;
    {
      NSLockGuard guard(offeredLock_);
      // Taken only while there is room of their kind: a full host leaves
      // them queued, and the queue's bound makes the endpoint refuse.
      const bool linesHaveRoom = stopping || ordinaryUnwritten_ < options_.window;
      const bool extensionHasRoom = stopping || waiting_.size() < options_.window;
      std::deque<Offered>* queue = nullptr;
      if (!offeredOrdinary_.empty() && linesHaveRoom) {
        queue = &offeredOrdinary_;
      } else if (!offeredWake_.empty() && linesHaveRoom && extensionHasRoom) {
        queue = &offeredWake_;
      } else {
        return;
      }
      next = std::move(queue->front());
      queue->pop_front();
    }
    handlePayload(std::move(next.origin), next.payload, stopping);
  }
}

int NotificationHost::run() {
  std::vector<pollfd> waits;
  std::vector<Extension*> polled;
  while (!stoppedBy_) {
    // Lines written at once in the last round are taken here, with no
    // wake-up of their own: their room is free for this round's input.
    if (output_.writtenHere() && !takeWritten()) return 1;
    takeInput(/*stopping=*/false);
    // Offers left queued while the host was full are taken once room is
    // made, whether or not a new offer has come since.
    takeOffered(/*stopping=*/false);
    // Those written just now: the room they free is for the next round,
    // which comes without waiting.
    bool roundAgain = false;
    if (output_.writtenHere()) {
      if (!takeWritten()) return 1;
      roundAgain = true;
    }
    if (finished()) break;

    const Clock::time_point now = options_.clock();
    waits.clear();
    polled.clear();
    const bool wantsInput =
        !inputEnded_ && waiting_.size() < options_.window && ordinaryUnwritten_ < options_.window;
    waits.push_back({wantsInput ? input_.descriptor() : -1, POLLIN, 0});
    waits.push_back({output_.ready(), POLLIN, 0});
    waits.push_back({stopSignals_, POLLIN, 0});
    waits.push_back({offeredReady_.get(), POLLIN, 0});
    waits.push_back({options_.childEnded, POLLIN, 0});
    ExtensionLauncher* const launcher = options_.extension.launcher;
    waits.push_back({launcher != nullptr ? launcher->exitDescriptor() : -1, POLLIN, 0});
    waits.push_back({launcher != nullptr ? launcher->answerDescriptor() : -1, POLLIN, 0});
    waits.push_back({sourceDescriptor_, POLLIN, 0});
    for (Extension& extension : pool_.members()) {
      polled.push_back(&extension);
      // One the launcher has not yet answered for has nothing to say.
      const int connection = extension.process->pending() ? -1 : extension.process->connection();
      waits.push_back(
          {connection,
           static_cast<short>(POLLIN | (extension.process->wantsToSend() ? POLLOUT : 0)), 0});
      waits.push_back({extension.process->exitDescriptor(), POLLIN, 0});
    }
    const Clock::time_point wake = nextDeadline(now);
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    // The launcher's answer is awaited in the loop, never in a blocking
    // wait: past its due time the launcher is retired (see settleStarts).
    if (const auto due = launcher != nullptr ? launcher->answerDue() : std::nullopt) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now())
              .count();
      const int untilDue = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      timeout = timeout < 0 ? untilDue : std::min(timeout, untilDue);
    }
    if (roundAgain) timeout = 0;
    if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) {
      stderrPrintf("RavelwickWake: poll failed: %s\n", std::strerror(errno));
      return 1;
    }

    if (waits[2].revents != 0) {
      signalfd_siginfo signal{};
      if (::read(stopSignals_, &signal, sizeof signal) == sizeof signal) {
        stoppedBy_ = static_cast<int>(signal.ssi_signo);
      }
    }
    if (waits[0].revents != 0) input_.fill();
    // The source's offers are taken as they are made (see offer), or, those
    // that had to queue, just below, where the eventfd they wrote is read:
    // no further round for them.
    const bool served = waits[kSourceWait].revents != 0 && !stoppedBy_;
    if (served) {
      tServingHost = this;
      const bool goesOn = serveSource_();
      tServingHost = nullptr;
      if (!goesOn) sourceDescriptor_ = -1;
    }
    if (served || waits[3].revents != 0) takeOffered(/*stopping=*/false);
    if (waits[1].revents != 0 && !takeWritten()) return 1;
    for (std::size_t index = 0; index < polled.size(); ++index) {
      Extension& extension = *polled[index];
      const pollfd& connection = waits[kFirstExtensionWait + 2 * index];
      if (connection.revents & POLLOUT) {
        if (!extension.process->flush()) {
          endExtension(extension, kConnectionClosed, /*final=*/false);
        }
      }
      // Deliveries sent before an extension ended still count, so they are
      // read before it is reaped.
      bool closed = false;
      if (connection.revents & (POLLIN | POLLHUP | POLLERR)) closed = !receiveDeliveries(extension);
      if (waits[kFirstExtensionWait + 1 + 2 * index].revents != 0 ||
          (closed && hasExited(extension))) {
        reap(extension);
      } else if (closed) {
        endExtension(extension, kConnectionClosed, /*final=*/false);
      }
    }
    pool_.removeReaped();
    // A launcher that has ended is said at once, not at the next start.
    if (waits[5].revents != 0) launcher->ended();
    settleStarts();
    if (waits[4].revents != 0) {
      signalfd_siginfo ended;
      while (::read(options_.childEnded, &ended, sizeof ended) == sizeof ended) {
      }
      strays_.childEnded();
    }
    const Clock::time_point later = options_.clock();
    runTimers(later);
    pool_.checkFootprints(later, [this](Extension& extension, std::string because) {
      endExtension(extension, std::move(because));
    });
    keepStandby();
    // Last in the round: whatever this round did to the launcher's requests
    // (answers taken, a launcher retired) is known, so an owed pass that may
    // now run is not left for an event that might not come.
    reapStrayChildren();
  }
  // No extension is started from here on: the launcher ends meanwhile.
  if (options_.extension.launcher != nullptr) options_.extension.launcher->endNow();
  if (stoppedBy_) {
    if (options_.onStop) options_.onStop();
    stop();
    return 128 + *stoppedBy_;
  }
  shutDownExtensions();
  return failed_ ? 1 : 0;
}

void NotificationHost::takeInput(bool stopping) {
  while (!waiting_.empty() && wakePushes_.size() < options_.window) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    handOver(std::move(next.origin), std::move(next.request), next.readAt);
  }
  std::string line;
  bool overlong = false;
  while (stopping || (waiting_.size() < options_.window && ordinaryUnwritten_ < options_.window)) {
    switch (input_.next(line, overlong)) {
      case LineReader::Next::needInput:
        return;
      case LineReader::Next::end:
        if (input_.error() != 0 && !inputEnded_) {
          stderrPrintf("RavelwickWake: cannot read standard input: %s\n",
                       std::strerror(input_.error()));
          failed_ = true;
        }
        inputEnded_ = true;
        return;
      case LineReader::Next::line:
        handleLine(++lineNumber_, line, overlong, stopping);
        break;
    }
  }
}

void NotificationHost::handleLine(std::size_t line, const std::string& text, bool overlong,
                                  bool stopping) {
  std::string reason;
  std::optional<JSONValue> payload;
  if (overlong) {
    reason = "longer than " + std::to_string(PushPayload::kMaximumBytes) + " bytes";
  } else if (isBlank(text)) {
    return;
  } else {
    payload = PushPayload::parseDeliverable(text, reason);
  }
  if (!payload) {
    stderrPrintf("RavelwickWake: line %zu: %s; skipped\n", line, reason.c_str());
    failed_ = true;
    return;
  }
  handlePayload(PushPayload::Origin{line, {}}, *payload, stopping);
}

void NotificationHost::handlePayload(PushPayload::Origin origin, const JSONValue& payload,
                                     bool stopping) {
  const Clock::time_point readAt = options_.clock();
  std::shared_ptr<const UNNotificationRequest> request =
      PushPayload::makeRequest(payload, PushPayload::requestIdentifier(origin));
  if (!PushPayload::reachesServiceExtension(payload)) {
    showOrdinary(origin, *request->content(), readAt, PushOutcome::Shown::atOnce);
    return;
  }
  if (stopping) {
    showOrdinary(origin, *request->content(), readAt, PushOutcome::Shown::phoneStopped);
    return;
  }
  if (wakePushes_.size() >= options_.window) {
    waiting_.push_back(Waiting{std::move(origin), std::move(request), readAt});
    return;
  }
  handOver(std::move(origin), std::move(request), readAt);
}

void NotificationHost::handOver(PushPayload::Origin origin,
                                std::shared_ptr<const UNNotificationRequest> request,
                                Clock::time_point readAt) {
  const std::uint64_t id = nextId_++;
  Push& push = wakePushes_[id];
  push.origin = std::move(origin);
  push.request = std::move(request);
  push.readAt = readAt;
  Extension* extension = currentExtension();
  if (extension == nullptr) {
    show(id, push, *push.request->content(), "host", PushOutcome::Shown::extensionEnded,
         "could not be started");
    return;
  }
  const std::optional<std::string> message = ExtensionConnection::encode({id, push.request});
  const ExtensionProcess::Sent sent =
      message ? extension->process->send(*message) : ExtensionProcess::Sent::tooLarge;
  if (sent == ExtensionProcess::Sent::tooLarge) {
    // That push's problem alone: the extension and every other push go on.
    stderrPrintf("RavelwickWake: %s is too large for the extension's connection; shown as sent\n",
                 PushPayload::requestIdentifier(push.origin).c_str());
    show(id, push, *push.request->content(), "host", PushOutcome::Shown::tooLarge);
    return;
  }
  push.holder = extension;
  pool_.hold(*extension, id, options_.clock());
  // The push's time starts when the extension has it.
  push.handedAt = options_.clock();
  push.deadline = push.handedAt + expireAfter_;
  if (sent == ExtensionProcess::Sent::broken) {
    endExtension(*extension, kConnectionClosed, /*final=*/false);
  }
}

NotificationHost::Extension* NotificationHost::currentExtension() {
  if (Extension* current = pool_.current(options_.clock())) return current;
  pool_.makeRoom([this](Extension& extension, std::string because) {
    endExtension(extension, std::move(because));
  });
  std::string error;
  std::unique_ptr<ExtensionProcess> process = ExtensionProcess::start(options_.extension, error);
  if (!process) {
    sayStartFailure(error);
    return nullptr;
  }
  return &pool_.addCurrent(std::move(process), options_.clock());
}

void NotificationHost::settleStarts() {
  ExtensionLauncher* const launcher = options_.extension.launcher;
  if (launcher == nullptr) return;
  launcher->takeAnswers();
  for (Extension& extension : pool_.members()) {
    if (extension.ended || !extension.process->pending()) continue;
    std::string error;
    switch (extension.process->settle(error)) {
      case ExtensionProcess::Settled::waiting:
      case ExtensionProcess::Settled::started:
        break;
      case ExtensionProcess::Settled::broken:
        endExtension(extension, kConnectionClosed, /*final=*/false);
        break;
      case ExtensionProcess::Settled::failed:
        sayStartFailure(error);
        endExtension(extension, "could not be started");
        break;
    }
  }
}

void NotificationHost::sayStartFailure(const std::string& error) {
  if (startFailureSaid_) return;
  stderrPrintf(
      "RavelwickWake: cannot start the extension process (%s); its pushes are shown as "
      "sent\n",
      error.c_str());
  startFailureSaid_ = true;
}

bool NotificationHost::receiveDeliveries(Extension& extension) {
  std::string& message = receiveBuffer_;
  for (int taken = 0; taken < kMessagesPerRound && !extension.ended; ++taken) {
    switch (extension.process->receive(message)) {
      case ExtensionProcess::Received::nothing:
        return true;
      case ExtensionProcess::Received::closed:
        return false;
      case ExtensionProcess::Received::tooLong:
        endExtension(extension, "sent a message longer than the phone accepts");
        return true;
      case ExtensionProcess::Received::message:
        break;
    }
    std::optional<ExtensionConnection::Delivery> delivery = ExtensionConnection::decodeDelivery(
        message, options_.wholeRecords ? TaskMetricsKept::whole : TaskMetricsKept::lastTaskAnswers);
    if (!delivery) {
      endExtension(extension, "sent a message the phone cannot read");
      return true;
    }
    // Only a push this extension holds may be delivered, and only once: any
    // other delivery is a broken extension. A delivery after the phone has
    // shown the push is dropped.
    if (extension.held.erase(delivery->id) == 0) {
      endExtension(extension, "delivered a push it was not holding");
      return true;
    }
    if (extension.held.empty()) extension.idleSince = options_.clock();
    const auto found = wakePushes_.find(delivery->id);
    if (found == wakePushes_.end()) continue;
    found->second.holder = nullptr;
    if (found->second.stage != Push::Stage::shown) {
      show(delivery->id, found->second, *delivery->content, "extension",
           PushOutcome::Shown::delivered, {}, &delivery->tasks);
    }
  }
  return true;
}

void NotificationHost::endExtension(Extension& extension, std::string because, bool final) {
  if (extension.ended) return;
  extension.ended = true;
  extension.endedBecause = std::move(because);
  extension.reasonFinal = final;
  pool_.release(extension);
  extension.process->kill();
  extension.process->closeConnection();
  // What the phone only saw (a closed connection) is most often a process
  // on its way out: once it has ended, how it ended is what its pushes say,
  // as standard error does.
  if (!final && hasExited(extension)) learnHowItEnded(extension);
  // Every push it held and the phone has not shown is shown as sent, now;
  // none goes to another extension.
  for (const std::uint64_t id : extension.held) {
    const auto found = wakePushes_.find(id);
    if (found == wakePushes_.end()) continue;
    found->second.holder = nullptr;
    if (found->second.stage == Push::Stage::shown) continue;
    show(id, found->second, *found->second.request->content(), "host",
         stoppedBy_ ? PushOutcome::Shown::phoneStopped : PushOutcome::Shown::extensionEnded,
         extension.endedBecause);
    ++extension.shownAsSent;
  }
  extension.held.clear();
  if (extension.process->reaped()) reap(extension);
}

bool NotificationHost::hasExited(const Extension& extension) {
  // A process closes its descriptors a moment before it can be reaped.
  pollfd exited{extension.process->exitDescriptor(), POLLIN, 0};
  return ::poll(&exited, 1, kProcessEndingMs) > 0;
}

bool NotificationHost::learnHowItEnded(Extension& extension) {
  if (extension.process->reaped()) return true;
  std::optional<std::string> how = extension.process->reap();
  if (!how) return false;
  // The phone's own reason stands; what it only saw (a closed connection)
  // gives way to how the process ended, unless that is the phone's kill.
  if (!extension.ended || (!extension.reasonFinal && extension.process->endSignal() != SIGKILL)) {
    extension.endedBecause = *how;
  }
  return true;
}

void NotificationHost::reap(Extension& extension) {
  if (!learnHowItEnded(extension)) return;
  endExtension(extension, extension.endedBecause);
  if (extension.quiet || extension.said) return;
  extension.said = true;
  stderrPrintf("RavelwickWake: the extension process (pid %d) %s; %zu %s shown as sent\n",
               static_cast<int>(extension.process->pid()), extension.endedBecause.c_str(),
               extension.shownAsSent, extension.shownAsSent == 1 ? "push" : "pushes");
}

void NotificationHost::keepStandby() {
  const ExtensionLauncher* launcher = options_.extension.launcher;
  // One start ahead per push handed over: a process that dies before it
  // serves (or cannot be started) is not replaced until the next push, so
  // that no loop of starts can take the phone.
  if (launcher == nullptr || launcher->pid() < 0 || stoppedBy_ || inputEnded_ ||
      !pool_.takeStandbyWish()) {
    return;
  }
  std::string error;
  std::unique_ptr<ExtensionProcess> process =
      ExtensionProcess::start(options_.extension, error, /*ahead=*/true);
  if (!process) return;  // The next push starts its own, and says why it cannot.
  pool_.addStandby(std::move(process));
}

void NotificationHost::reapStrayChildren() {
  if (!strays_.due(options_.extension.launcher)) return;
  // The pass reaps every child ended so far: the signals that say so are
  // taken with it.
  signalfd_siginfo ended;
  while (::read(options_.childEnded, &ended, sizeof ended) == sizeof ended) {
  }
  strays_.reapIfDue(options_.extension.launcher, [this](pid_t child) {
    const std::list<Extension>& members = pool_.members();
    return std::any_of(members.begin(), members.end(), [child](const Extension& extension) {
      return extension.process->pid() == child && !extension.process->reaped();
    });
  });
}

void NotificationHost::runTimers(Clock::time_point now) {
  for (auto& [id, push] : wakePushes_) {
    if (push.holder == nullptr || push.deadline > now) continue;
    if (push.stage == Push::Stage::working) {
      push.stage = Push::Stage::warned;
      push.warnedAt = now;
      push.deadline = now + grace_;
      const std::optional<std::string> warning =
          ExtensionConnection::encode(ExtensionConnection::Expire{id});
      if (!warning || push.holder->process->send(*warning) == ExtensionProcess::Sent::broken) {
        endExtension(*push.holder, kConnectionClosed, /*final=*/false);
      }
    } else if (push.stage == Push::Stage::warned) {
      show(id, push, *push.request->content(), "host", PushOutcome::Shown::afterGrace);
      // Held past its grace: the extension is given no new push; it serves
      // what it holds until each is delivered or past its grace.
      pool_.retire(*push.holder);
    }
  }
  // A hung extension cannot hold the phone: one that held a push past its
  // grace is ended once it holds none still in time.
  const ExtensionPool::End end = [this](Extension& extension, std::string because) {
    endExtension(extension, std::move(because));
  };
  pool_.endHung(
      [this](std::uint64_t id) {
        const auto found = wakePushes_.find(id);
        return found != wakePushes_.end() && found->second.stage != Push::Stage::shown;
      },
      end);
  // An idle extension ends as on the phone; it holds nothing to show.
  pool_.endIdle(now, end);
}

NotificationHost::Clock::time_point NotificationHost::nextDeadline(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, push] : wakePushes_) {
    if (push.holder != nullptr && push.stage != Push::Stage::shown) {
      next = std::min(next, push.deadline);
    }
  }
  return std::max(pool_.nextDeadline(next), now);
}

void NotificationHost::show(std::uint64_t id, Push& push, const UNNotificationContent& content,
                            const char* via, PushOutcome::Shown how, std::string_view endedBecause,
                            const std::vector<URLSessionTaskMetrics>* tasks) {
  push.stage = Push::Stage::shown;
  PushOutcome::Observed observed;
  observed.shown = how;
  observed.sentBody = push.request->content()->body();
  observed.shownBody = content.body();
  if (push.warnedAt) {
    observed.warnedAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(*push.warnedAt - push.handedAt);
  }
  observed.endedBecause = endedBecause;
  observed.tasks = tasks;
  const JSONValue& userInfo = push.request->content()->userInfo();
  observed.userInfo = &userInfo;
  std::optional<std::string> receiptSeenOn;
  if (const std::optional<std::string> receipt = WakeMembers::receipt(userInfo)) {
    receiptSeenOn = receipts_.seen(*receipt, PushPayload::originName(push.origin));
  }
  if (receiptSeenOn) observed.receiptSeenOn = *receiptSeenOn;
  output_.write(id, describeShown(push.origin, via, content, observed, push.readAt));
}

void NotificationHost::showOrdinary(const PushPayload::Origin& origin,
                                    const UNNotificationContent& content, Clock::time_point readAt,
                                    PushOutcome::Shown how) {
  ++ordinaryUnwritten_;
  PushOutcome::Observed observed;
  observed.shown = how;
  output_.write(0, describeShown(origin, "host", content, observed, readAt));
}

std::string NotificationHost::describeShown(const PushPayload::Origin& origin, const char* via,
                                            const UNNotificationContent& content,
                                            PushOutcome::Observed observed,
                                            Clock::time_point readAt) {
  const std::string signal = stoppedBy_ ? signalName(*stoppedBy_) : std::string();
  observed.stopSignal = signal;
  const PushOutcome::Outcome outcome = PushOutcome::classify(observed);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock() - readAt);
  std::string line = PushPayload::describeShown(origin, via, content, outcome, elapsed);
  if (options_.onShown) {
    static const std::vector<URLSessionTaskMetrics> kNone;
    options_.onShown(origin, outcome, elapsed, observed.tasks ? *observed.tasks : kNone, line);
  }
  return line;
}

bool NotificationHost::takeWritten() {
  OutputWriter::Progress progress = output_.takeWritten();
  for (const std::uint64_t id : progress.written) {
    if (id == 0) {
      --ordinaryUnwritten_;
    } else {
      wakePushes_.erase(id);
    }
  }
  if (progress.failure) {
    stderrPrintf("RavelwickWake: cannot write standard output: %s\n",
                 std::strerror(*progress.failure));
    return false;
  }
  return true;
}

bool NotificationHost::finished() const {
  return inputEnded_ && waiting_.empty() && wakePushes_.empty() && ordinaryUnwritten_ == 0;
}

void NotificationHost::stop() {
  // Every push read and not yet shown is shown as sent: those with an
  // extension, the one waiting for room, and the lines already read in.
  for (Extension& extension : pool_.members()) {
    extension.quiet = true;
    endExtension(extension, "was ended with the phone");
  }
  for (auto& [id, push] : wakePushes_) {
    if (push.stage != Push::Stage::shown) {
      show(id, push, *push.request->content(), "host", PushOutcome::Shown::phoneStopped);
    }
  }
  for (const Waiting& waiting : waiting_) {
    showOrdinary(waiting.origin, *waiting.request->content(), waiting.readAt,
                 PushOutcome::Shown::phoneStopped);
  }
  waiting_.clear();
  {
    NSLockGuard guard(offeredLock_);
    offersClosed_ = true;
  }
  takeOffered(/*stopping=*/true);
  takeInput(/*stopping=*/true);
  // Then waits for the lines to be written; a second stop signal, or a
  // failed write, ends the wait.
  for (;;) {
    if (output_.writtenHere() && !takeWritten()) break;
    if (wakePushes_.empty() && ordinaryUnwritten_ == 0) break;
    pollfd waits[2] = {{output_.ready(), POLLIN, 0}, {stopSignals_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
    if (waits[1].revents != 0) break;
    if (waits[0].revents != 0 && !takeWritten()) break;
  }
  shutDownExtensions();
}

void NotificationHost::shutDownExtensions() {
  // Each extension sees the end of its connection and exits by itself; one
  // that does not within the allowance is killed. All are reaped.
  for (Extension& extension : pool_.members()) {
    if (!extension.ended) extension.quiet = true;
    extension.process->closeConnection();
  }
  const Clock::time_point allowance = Clock::now() + kExitAllowance;
  // One the launcher never answered for has no process to wait for.
  pool_.removeReaped();
  while (!pool_.members().empty()) {
    std::vector<pollfd> waits;
    for (Extension& extension : pool_.members()) {
      waits.push_back({extension.process->exitDescriptor(), POLLIN, 0});
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(allowance - Clock::now()).count();
    if (left <= 0) {
      for (Extension& extension : pool_.members()) extension.process->kill();
    }
    ::poll(waits.data(), waits.size(), left <= 0 ? kProcessEndingMs : static_cast<int>(left));
    for (Extension& extension : pool_.members()) reap(extension);
    pool_.removeReaped();
  }
}
