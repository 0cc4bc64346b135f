// Race stress for NotificationService: real threads deliver replies, warn of
// expiry, hand over a second wake push and drop the last reference to the
// service, all released together from one start line and each after a random
// short delay. Every round checks that each content handler runs at most once,
// exactly once when the service outlives a reply or a warning, never once the
// service is being destroyed, never under the service's lock, and always with
// the content the delivering path calls for.
//
// RAVELWICK_STRESS_ROUNDS sets the number of rounds (default 2000) and
// RAVELWICK_STRESS_SEED the first seed; a failure names the round's seed.
// A second, shorter stress runs the same races over the real libcurl session
// against a TLS server on loopback (RAVELWICK_CURL_STRESS_ROUNDS, default
// 200), where the warning's cancel races the server's reply on the session's
// own thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RavelwickWake/NotificationService.h"
#include "tests/support/FakeURLSession.h"
#include "tests/support/RawTLSServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TrustingConfiguration.h"

namespace {

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Who is running on a thread; a delivery is judged by the path that made it.
enum class Role {
  none,
  mainReceive,
  mainFinal,
  firstReply,
  secondReply,
  secondPush,
  expiry,
  prober
};
thread_local Role currentRole = Role::none;

// A waiting count as the fake server answers it; empty means an unusable
// reply (status 500).
using Answer = std::optional<std::int64_t>;

FakeDataTask::Reply replyFor(Answer answer) {
  if (!answer) return {500, "{}"};
  return {200, "{\"waiting\":" + std::to_string(*answer) + "}"};
}

// A session whose n-th task of a round may reply from inside its own resume,
// so that the completion runs before didReceive has stored the transfer.
class StressURLSession final : public URLSession {
 public:
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(
      URLRequest request, URLSessionDataTaskCompletion completion) override {
    std::lock_guard guard(mutex_);
    std::optional<FakeDataTask::Reply> inline_;
    if (tasks_.size() < replyOnResume_.size()) inline_ = replyOnResume_[tasks_.size()];
    auto task = std::make_shared<FakeDataTask>(std::move(request), std::move(completion),
                                               std::move(inline_));
    tasks_.push_back(task);
    added_.notify_all();
    return task;
  }

  void startRound(std::array<std::optional<FakeDataTask::Reply>, 2> replyOnResume) {
    std::lock_guard guard(mutex_);
    tasks_.clear();
    ended_ = false;
    replyOnResume_ = std::move(replyOnResume);
  }

  // No further task comes this round: waitForTask stops waiting.
  void endRound() {
    std::lock_guard guard(mutex_);
    ended_ = true;
    added_.notify_all();
  }

  // The n-th task of the round once it is made, from inside the
  // dataTaskWithRequest that makes it; nothing once the round has ended
  // without it. Waits asleep: a spinning waiter takes the processor from the
  // very thread it waits for.
  std::shared_ptr<FakeDataTask> waitForTask(std::size_t index) {
    std::unique_lock lock(mutex_);
    added_.wait(lock, [&] { return index < tasks_.size() || ended_; });
    return index < tasks_.size() ? tasks_[index] : nullptr;
  }

  std::shared_ptr<FakeDataTask> task(std::size_t index) const {
    std::lock_guard guard(mutex_);
    return index < tasks_.size() ? tasks_[index] : nullptr;
  }

  std::vector<std::shared_ptr<FakeDataTask>> takeTasks() {
    std::lock_guard guard(mutex_);
    return std::exchange(tasks_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  bool ended_ = false;
  std::array<std::optional<FakeDataTask::Reply>, 2> replyOnResume_;
  std::vector<std::shared_ptr<FakeDataTask>> tasks_;
};

// Proves that a content handler does not run under the service's lock, using
// nothing but the service's public interface: from inside the handler it asks
// a second thread to call serviceExtensionTimeWillExpire, which takes the lock,
// and waits for that call to return. Were the lock held by the delivering
// thread, the call would block until the handler returned; the handler stops
// waiting after a bound and reports the lock as held instead of hanging. The
// probe's own expiry is a legitimate host call: it may deliver a push that is
// pending by then, unchanged, and such a delivery is judged as an expiry.
class LockProber {
 public:
  LockProber() : thread_([this] { run(); }) {}
  ~LockProber() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // True when the probe's call got through the service's lock in time.
  bool lockIsFree(std::weak_ptr<NotificationService> service) {
    std::unique_lock lock(mutex_);
    const std::uint64_t request = ++requested_;
    target_ = std::move(service);
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return completed_ >= request; });
  }

 private:
  void run() {
    currentRole = Role::prober;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || requested_ > started_; });
      if (stopping_) return;
      started_ = requested_;
      std::shared_ptr<NotificationService> service = std::exchange(target_, {}).lock();
      lock.unlock();
      if (service) service->serviceExtensionTimeWillExpire();
      service.reset();
      lock.lock();
      completed_ = started_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::weak_ptr<NotificationService> target_;
  std::uint64_t requested_ = 0;
  std::uint64_t started_ = 0;
  std::uint64_t completed_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

std::atomic<std::uint64_t> logicalClock{0};
std::uint64_t tick() { return logicalClock.fetch_add(1) + 1; }

// What one content handler saw.
struct Delivery {
  std::mutex mutex;
  int calls = 0;
  Role role = Role::none;
  std::shared_ptr<const UNNotificationContent> content;
  bool serviceWasGone = false;
  bool lockWasHeld = false;
};

struct Push {
  std::string title;
  std::string body;
  std::shared_ptr<const UNNotificationRequest> request;
};

Push makePush(const std::string& name) {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("title " + name);
  content->setBody("body " + name);
  content->setUserInfo(JSONValue{{"rvk", "wake"},
                                 {"o", "https://127.0.0.1:9"},
                                 {"d", "device"},
                                 {"r", "receipt " + name},
                                 {"push", name}});
  return Push{"title " + name, "body " + name,
              std::make_shared<const UNNotificationRequest>(name, std::move(content))};
}

class NotificationServiceStressTest : public ::testing::Test {
 protected:
  NotificationServiceStressTest() { URLSession::setSharedForTesting(&session_); }
  ~NotificationServiceStressTest() override { URLSession::setSharedForTesting(nullptr); }

  StressURLSession session_;
  LockProber prober_;
};

// A content handler that records its calls; `token` dies with the handler, so
// a handler released without being called can be told from one still held.
UNNotificationContentHandler recordingHandler(Delivery& delivery, LockProber* prober,
                                              std::weak_ptr<NotificationService> service,
                                              const std::atomic<bool>& destroyed,
                                              std::shared_ptr<int> token) {
  return [&delivery, prober, service, &destroyed,
          token = std::move(token)](std::shared_ptr<const UNNotificationContent> content) {
    const bool gone = destroyed.load();
    // The prober's own expiry never probes again: it would wait for itself.
    const bool lockHeld =
        prober != nullptr && currentRole != Role::prober && !prober->lockIsFree(service);
    std::lock_guard guard(delivery.mutex);
    if (++delivery.calls == 1) {
      delivery.role = currentRole;
      delivery.content = std::move(content);
    }
    delivery.serviceWasGone = delivery.serviceWasGone || gone;
    delivery.lockWasHeld = delivery.lockWasHeld || lockHeld;
  };
}

// Spins for a random short while, so that the released threads cross each
// other at varying points of their calls.
void randomPause(std::uint32_t spins) {
  for (std::uint32_t i = 0; i < spins; ++i) {
    if (i % 64 == 63) std::this_thread::yield();
  }
}

TEST_F(NotificationServiceStressTest, EveryPushIsDeliveredAtMostOnceWithTheRightContent) {
  const std::uint64_t rounds = environmentNumber("RAVELWICK_STRESS_ROUNDS", 2000);
  const std::uint64_t firstSeed = environmentNumber("RAVELWICK_STRESS_SEED", 20240611);
  const std::array<Answer, 6> answers = {std::nullopt, -1, 0, 1, 2, 7};
  int failures = 0;

  for (std::uint64_t round = 0; round < rounds && failures < 10; ++round) {
    const std::uint64_t seed = firstSeed + round;
    std::mt19937_64 random(seed);
    auto chance = [&random](int percent) { return int(random() % 100) < percent; };
    auto pause = [&random] { return std::uint32_t(random() % 2000); };

    const bool secondPushSent = chance(50);
    const bool firstInline = chance(10);
    const bool firstReplied = !firstInline && chance(80);
    const bool secondInline = secondPushSent && chance(10);
    const bool secondReplied = secondPushSent && !secondInline && chance(80);
    const bool expirySent = chance(60);
    const bool destroyedInRound = chance(30);
    const bool probing = chance(25);
    const Answer firstAnswer = answers[random() % answers.size()];
    const Answer secondAnswer = answers[random() % answers.size()];
    const std::array<std::uint32_t, 5> pauses = {pause(), pause(), pause(), pause(), pause()};

    std::array<std::optional<FakeDataTask::Reply>, 2> inlineReplies;
    if (firstInline) inlineReplies[0] = replyFor(firstAnswer);
    if (secondInline) inlineReplies[1] = replyFor(secondAnswer);
    session_.startRound(inlineReplies);

    std::atomic<bool> destroyed{false};
    std::shared_ptr<NotificationService> service(new NotificationService(),
                                                 [&destroyed](NotificationService* gone) {
                                                   destroyed.store(true);
                                                   delete gone;
                                                 });
    const std::weak_ptr<NotificationService> weakService = service;
    const Push first = makePush("A");
    const Push second = makePush("B");
    Delivery firstDelivery;
    Delivery secondDelivery;
    auto firstToken = std::make_shared<int>(1);
    auto secondToken = std::make_shared<int>(2);
    const std::weak_ptr<int> firstHandlerAlive = firstToken;
    const std::weak_ptr<int> secondHandlerAlive = secondToken;
    LockProber* prober = probing ? &prober_ : nullptr;

    currentRole = Role::mainReceive;
    service->didReceive(first.request, recordingHandler(firstDelivery, prober, weakService,
                                                        destroyed, std::move(firstToken)));
    const std::uint64_t firstStored = tick();
    currentRole = Role::none;

    std::atomic<bool> go{false};
    std::atomic<std::uint64_t> secondStored{0};
    std::atomic<std::uint64_t> lastExpiryStart{0};
    std::atomic<bool> firstReplyDelivered{false};
    std::atomic<bool> secondReplyDelivered{false};
    // Waits asleep rather than spinning: a spinning actor takes the processor
    // from the very thread it waits for, and on a loaded machine each round
    // then costs whole scheduling periods.
    auto waitForStart = [&go] { go.wait(false); };
    std::vector<std::thread> actors;

    if (firstReplied) {
      actors.emplace_back([&, spins = pauses[0]] {
        currentRole = Role::firstReply;
        std::shared_ptr<FakeDataTask> task = session_.task(0);
        waitForStart();
        randomPause(spins);
        const auto [status, body] = replyFor(firstAnswer);
        if (task) firstReplyDelivered = task->reply(status, body);
      });
    }
    if (secondPushSent) {
      actors.emplace_back([&, spins = pauses[1], token = std::move(secondToken)]() mutable {
        currentRole = Role::secondPush;
        waitForStart();
        randomPause(spins);
        if (std::shared_ptr<NotificationService> strong = weakService.lock()) {
          strong->didReceive(second.request, recordingHandler(secondDelivery, prober, weakService,
                                                              destroyed, std::move(token)));
          secondStored = tick();
        } else {
          session_.endRound();  // No second transfer is coming.
        }
      });
    }
    if (secondReplied) {
      actors.emplace_back([&, spins = pauses[2]] {
        currentRole = Role::secondReply;
        waitForStart();
        randomPause(spins);
        // The second transfer exists only once the second push is under way;
        // there is none when the service was gone before that.
        const std::shared_ptr<FakeDataTask> task = session_.waitForTask(1);
        const auto [status, body] = replyFor(secondAnswer);
        if (task) secondReplyDelivered = task->reply(status, body);
      });
    }
    if (expirySent) {
      actors.emplace_back([&, spins = pauses[3]] {
        currentRole = Role::expiry;
        waitForStart();
        randomPause(spins);
        if (std::shared_ptr<NotificationService> strong = weakService.lock()) {
          lastExpiryStart = tick();
          strong->serviceExtensionTimeWillExpire();
        }
      });
    }

    go = true;
    go.notify_all();
    if (destroyedInRound) {
      randomPause(pauses[4]);
      service.reset();
    }
    for (std::thread& actor : actors) actor.join();

    std::string problems;
    auto expect = [&problems](bool condition, const std::string& what) {
      if (!condition) problems += "\n  " + what;
    };
    const bool secondArrived = secondStored.load() != 0;
    if (!secondArrived) {
      // A second push the service was gone for was never handed over.
      secondToken.reset();
    }

    if (service) {
      // The service is still alive: a reply to the pending push's own
      // transfer, or a warning that began after that push was stored, must
      // have delivered it already.
      const bool lastIsSecond = secondArrived;
      Delivery& pending = lastIsSecond ? secondDelivery : firstDelivery;
      const std::uint64_t stored = lastIsSecond ? secondStored.load() : firstStored;
      const bool due = (lastIsSecond ? (secondReplyDelivered.load() || secondInline)
                                     : (firstReplyDelivered.load() || firstInline)) ||
                       lastExpiryStart.load() > stored;
      {
        std::lock_guard guard(pending.mutex);
        if (due) expect(pending.calls == 1, "a due push was not delivered while the service lived");
      }
      // The host's own warning delivers whatever is still pending.
      currentRole = Role::mainFinal;
      service->serviceExtensionTimeWillExpire();
      currentRole = Role::none;
      std::lock_guard guard(pending.mutex);
      expect(pending.calls == 1, "the pending push was not delivered after the last warning");
    }

    // Late replies to every transfer of the round find nothing to deliver.
    const int firstCallsBefore = firstDelivery.calls;
    const int secondCallsBefore = secondDelivery.calls;
    for (const std::shared_ptr<FakeDataTask>& task : session_.takeTasks())
      task->reply(200, "{\"waiting\":5}");
    expect(firstDelivery.calls == firstCallsBefore && secondDelivery.calls == secondCallsBefore,
           "a late reply delivered a push a second time");
    service.reset();
    expect(destroyed.load(), "the service outlived every reference to it");
    expect(firstHandlerAlive.expired() && secondHandlerAlive.expired(),
           "a content handler outlived the service");

    auto judge = [&](Delivery& delivery, const Push& push, const char* name) {
      std::lock_guard guard(delivery.mutex);
      const std::string label = std::string(name) + " push: ";
      expect(delivery.calls <= 1, label + "delivered " + std::to_string(delivery.calls) + " times");
      expect(!delivery.serviceWasGone, label + "delivered while the service was being destroyed");
      expect(!delivery.lockWasHeld, label + "delivered under the service's lock");
      if (delivery.calls == 0) return;
      Answer answer;
      switch (delivery.role) {
        case Role::firstReply:
          answer = firstAnswer;
          break;
        case Role::secondReply:
          answer = secondAnswer;
          break;
        case Role::mainReceive:
          expect(firstInline, label + "delivered inside didReceive without an inline reply");
          answer = firstAnswer;
          break;
        case Role::secondPush:
          expect(secondInline, label + "delivered inside didReceive without an inline reply");
          answer = secondAnswer;
          break;
        case Role::expiry:
        case Role::prober:
        case Role::mainFinal:
          answer = std::nullopt;
          break;
        case Role::none:
          expect(false, label + "delivered from an unknown thread");
          break;
      }
      if (&push == &first) {
        expect(delivery.role != Role::secondReply && delivery.role != Role::secondPush,
               label + "delivered by the second push's exchange");
      }
      const UNNotificationContent& content = *delivery.content;
      const std::string expectedBody =
          answer && *answer >= 1 ? NotificationService::body(*answer) : push.body;
      expect(content.body() == expectedBody,
             label + "body \"" + content.body() + "\", expected \"" + expectedBody + "\"");
      expect(content.title() == push.title, label + "title of another push");
      expect(content.userInfo() == push.request->content()->userInfo(),
             label + "user info of another push");
    };
    judge(firstDelivery, first, "first");
    judge(secondDelivery, second, "second");

    if (!problems.empty()) {
      ++failures;
      ADD_FAILURE() << "round " << round << " (RAVELWICK_STRESS_SEED=" << seed
                    << " RAVELWICK_STRESS_ROUNDS=1): second push " << secondPushSent
                    << ", first reply " << firstReplied << " inline " << firstInline
                    << ", second reply " << secondReplied << " inline " << secondInline
                    << ", expiry " << expirySent << ", destroyed " << destroyedInRound << ", probe "
                    << probing << problems;
    }
  }
}

TEST(NotificationServiceCurlStressTest, WarningsRacingRealRepliesDeliverOnce) {
  const std::uint64_t rounds = environmentNumber("RAVELWICK_CURL_STRESS_ROUNDS", 200);
  const std::uint64_t firstSeed = environmentNumber("RAVELWICK_STRESS_SEED", 20240611);
  TestCertificates certificates;
  // Answers every request after a random pause of up to 2 ms, so that the
  // reply lands before, during or after the warning's cancel.
  RawTLSServer server(certificates.loopback(), [](RawTLSConnection& connection) {
    if (!connection.handshake()) return;
    std::mt19937 random(std::random_device{}());
    while (connection.readRequest()) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      const std::string body = "{\"waiting\":3}";
      if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body)) {
        return;
      }
    }
  });
  std::unique_ptr<URLSession> session =
      URLSession::make(trustingAnchorFiles({certificates.authorityFile()}));
  URLSession::setSharedForTesting(session.get());
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setBody("unchanged");
  content->setUserInfo(
      JSONValue{{"rvk", "wake"}, {"o", origin}, {"d", "device"}, {"r", "receipt"}});
  const auto request = std::make_shared<const UNNotificationRequest>("curl", content);
  const std::string rewritten = NotificationService::body(3);
  const std::thread::id mainThread = std::this_thread::get_id();

  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool afterDestruction = false;
    bool onMainThread = false;
    std::string body;
  };
  int failures = 0;
  for (std::uint64_t round = 0; round < rounds && failures < 10; ++round) {
    std::mt19937_64 random(firstSeed + round);
    const bool destroyInstead = random() % 4 == 0;
    const bool warn = !destroyInstead && random() % 5 != 0;
    const auto delay = std::chrono::microseconds(random() % 3000);

    auto seen = std::make_shared<Seen>();
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<NotificationService> service(new NotificationService(),
                                                 [destroyed](NotificationService* gone) {
                                                   destroyed->store(true);
                                                   delete gone;
                                                 });
    service->didReceive(
        request, [seen, destroyed, mainThread](std::shared_ptr<const UNNotificationContent> shown) {
          std::lock_guard guard(seen->mutex);
          ++seen->calls;
          seen->afterDestruction = seen->afterDestruction || destroyed->load();
          seen->onMainThread = std::this_thread::get_id() == mainThread;
          seen->body = shown->body();
          seen->changed.notify_all();
        });
    std::this_thread::sleep_for(delay);
    if (destroyInstead) {
      service.reset();
    } else if (warn) {
      service->serviceExtensionTimeWillExpire();
    }

    std::string problems;
    {
      std::unique_lock lock(seen->mutex);
      if (!destroyInstead) {
        // Delivered by the warning, or by the reply still finishing on the
        // session's thread; without a warning the reply alone delivers.
        seen->changed.wait_for(lock, std::chrono::seconds(15), [&] { return seen->calls > 0; });
        if (seen->calls != 1) problems += " delivered " + std::to_string(seen->calls) + " times;";
        if (seen->onMainThread && seen->body != "unchanged")
          problems += " the warning rewrote the push;";
        if (seen->body != "unchanged" && seen->body != rewritten)
          problems += " body " + seen->body + ";";
        if (!warn && seen->body != rewritten) problems += " a good reply was not shown;";
      }
    }
    if (service) {
      service->serviceExtensionTimeWillExpire();  // A late warning changes nothing.
      service.reset();
    }
    {
      std::lock_guard guard(seen->mutex);
      if (seen->calls > 1) problems += " delivered again after a late warning;";
      if (seen->afterDestruction) problems += " delivered by a destroyed service;";
    }
    if (!problems.empty()) {
      ++failures;
      ADD_FAILURE() << "round " << round << " (RAVELWICK_STRESS_SEED=" << firstSeed + round
                    << "): destroy " << destroyInstead << ", warn " << warn << ":" << problems;
    }
  }
  URLSession::setSharedForTesting(nullptr);
  // Completes whatever a destroyed service left running; nothing is shown.
  session.reset();
}

}  // namespace
