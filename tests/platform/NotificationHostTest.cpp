// The notification host in process, with fake service extensions whose
// behaviour each push names in its own payload ("fake"), and the shown lines
// captured in memory. Durations are tens of milliseconds; they bound waits and
// are never asserted on.

#include "platform/NotificationHost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/JSONSerialization.h"

namespace {

using std::chrono::milliseconds;

// What the fakes report back. The factory is a plain function, so the fakes
// find the current recorder through this global, set by the fixture.
struct Recorder {
  std::mutex mutex;
  int made = 0;
  std::vector<std::weak_ptr<UNNotificationServiceExtension>> services;
  // Handlers the "toTest" fakes handed over instead of calling.
  std::vector<UNNotificationContentHandler> handlers;
  // serviceExtensionTimeWillExpire calls, by request identifier, recorded when
  // the service is destroyed.
  std::map<std::string, int> expiryCallsWhenReleased;
};
Recorder* recorder = nullptr;

std::shared_ptr<const UNNotificationContent> withBody(const UNNotificationContent& content,
                                                      const std::string& body) {
  auto copy = std::dynamic_pointer_cast<UNMutableNotificationContent>(content.mutableCopy());
  copy->setBody(body);
  return copy;
}

// Behaves as its push's "fake" member says:
//   "never"        keeps the handler and never calls it;
//   "inDidReceive" delivers a changed body before didReceive returns;
//   "onExpiry"     delivers a changed body when warned;
//   "toTest"       hands the handler to the test.
class FakeService final : public UNNotificationServiceExtension {
 public:
  ~FakeService() override {
    std::lock_guard guard(recorder->mutex);
    if (request_) recorder->expiryCallsWhenReleased[request_->identifier()] = expiryCalls_;
  }

  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler contentHandler) override {
    const std::string behaviour = request->content()->userInfo().value("fake", "");
    {
      std::lock_guard guard(mutex_);
      request_ = request;
    }
    if (behaviour == "inDidReceive") {
      std::move(contentHandler)(withBody(*request->content(), "changed in didReceive"));
    } else if (behaviour == "toTest") {
      std::lock_guard guard(recorder->mutex);
      recorder->handlers.push_back(std::move(contentHandler));
    } else {
      std::lock_guard guard(mutex_);
      deliverOnExpiry_ = behaviour == "onExpiry";
      handler_ = std::move(contentHandler);
    }
  }

  void serviceExtensionTimeWillExpire() override {
    UNNotificationContentHandler deliver;
    std::shared_ptr<const UNNotificationRequest> request;
    {
      std::lock_guard guard(mutex_);
      ++expiryCalls_;
      if (!deliverOnExpiry_ || !handler_) return;
      deliver = std::move(handler_);
      request = request_;
    }
    std::move(deliver)(withBody(*request->content(), "changed on expiry"));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const UNNotificationRequest> request_;
  UNNotificationContentHandler handler_;
  bool deliverOnExpiry_ = false;
  int expiryCalls_ = 0;
};

std::shared_ptr<UNNotificationServiceExtension> makeFakeService() {
  auto service = std::make_shared<FakeService>();
  std::lock_guard guard(recorder->mutex);
  ++recorder->made;
  recorder->services.push_back(service);
  return service;
}

JSONValue push(const char* fake, const char* body = "Original") {
  return JSONValue{{"aps", {{"alert", body}, {"mutable-content", 1}}}, {"fake", fake}};
}

class NotificationHostTest : public testing::Test {
 protected:
  NotificationHostTest() {
    recorder = &recorder_;
    output_ = open_memstream(&buffer_, &size_);
  }

  ~NotificationHostTest() override {
    host_.reset();
    // Handlers the test still holds die before the recorder they report to.
    recorder_.handlers.clear();
    std::fclose(output_);
    std::free(buffer_);
    recorder = nullptr;
  }

  void start(milliseconds expireAfter, milliseconds grace = milliseconds(20)) {
    host_ = std::make_unique<NotificationHost>(
        &makeFakeService, NotificationHost::Options{expireAfter, grace}, output_);
  }

  // Waits for every push to be shown; a host that never gets there fails the
  // whole run at once instead of hanging it.
  void waitUntilAllShown() {
    std::promise<void> shown;
    std::future<void> future = shown.get_future();
    std::thread waiter([&] {
      host_->waitUntilAllShown();
      shown.set_value();
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fputs("NotificationHostTest: pushes still unshown after 10 s\n", stderr);
      std::_Exit(1);
    }
    waiter.join();
  }

  // The shown lines so far, by input line number. Read only once the host
  // has shown them (after receive returned with a synchronous delivery,
  // waitUntilAllShown, or destruction), so the writer is done with them.
  std::map<std::size_t, JSONValue> shown() {
    std::map<std::size_t, JSONValue> byLine;
    const std::string text(buffer_, size_);
    std::size_t start = 0;
    for (std::size_t newline; (newline = text.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      std::optional<JSONValue> line =
          JSONSerialization::JSONObjectWithData(text.substr(start, newline - start));
      if (!line) {
        ADD_FAILURE() << "not JSON: " << text.substr(start, newline - start);
        continue;
      }
      const auto number = (*line)["line"].get<std::size_t>();
      EXPECT_TRUE(byLine.emplace(number, std::move(*line)).second)
          << "line " << number << " shown twice";
    }
    EXPECT_EQ(start, text.size()) << "unterminated output";
    return byLine;
  }

  Recorder recorder_;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* output_ = nullptr;
  std::unique_ptr<NotificationHost> host_;
};

TEST_F(NotificationHostTest, APushThatCannotBeChangedIsShownAtOnceWithoutAService) {
  start(milliseconds(20));
  const JSONValue plain = {{"aps", {{"alert", "Plain"}}}, {"fake", "never"}};
  host_->receive(1, plain);
  std::map<std::size_t, JSONValue> lines = shown();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[1]["via"], "host");
  EXPECT_EQ(lines[1]["body"], "Plain");
  EXPECT_EQ(lines[1]["userInfo"], plain);
  EXPECT_EQ(recorder_.made, 0);
}

TEST_F(NotificationHostTest, ADeliveryInsideDidReceiveIsShownBeforeReceiveReturns) {
  start(milliseconds(20));
  host_->receive(1, push("inDidReceive"));
  std::map<std::size_t, JSONValue> lines = shown();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[1]["via"], "extension");
  EXPECT_EQ(lines[1]["body"], "changed in didReceive");
  EXPECT_EQ(lines[1]["userInfo"], push("inDidReceive"));
  // Shown and released already: its time can never run out.
  EXPECT_TRUE(recorder_.services.at(0).expired());
  EXPECT_EQ(recorder_.expiryCallsWhenReleased.at("line-1"), 0);
}

TEST_F(NotificationHostTest, EveryPushIsShownOnceWhateverItsExtensionDoes) {
  start(milliseconds(20), milliseconds(20));
  const std::vector<const char*> behaviours = {"never", "onExpiry", "inDidReceive", "toTest",
                                               "never", "onExpiry", "inDidReceive", "toTest"};
  for (std::size_t index = 0; index < behaviours.size(); ++index) {
    host_->receive(index + 1, push(behaviours[index]));
  }
  waitUntilAllShown();
  host_.reset();  // Joins the timers, so every service is released by now.

  std::map<std::size_t, JSONValue> lines = shown();
  ASSERT_EQ(lines.size(), behaviours.size());
  for (std::size_t index = 0; index < behaviours.size(); ++index) {
    const std::string behaviour = behaviours[index];
    const std::size_t line = index + 1;
    SCOPED_TRACE(behaviour + " on line " + std::to_string(line));
    const JSONValue& shownPush = lines[line];
    if (behaviour == "never" || behaviour == "toTest") {
      // Warned, given its grace, then shown as it came by the host.
      EXPECT_EQ(shownPush["via"], "host");
      EXPECT_EQ(shownPush["body"], "Original");
    } else if (behaviour == "onExpiry") {
      EXPECT_EQ(shownPush["via"], "extension");
      EXPECT_EQ(shownPush["body"], "changed on expiry");
    } else {
      EXPECT_EQ(shownPush["via"], "extension");
      EXPECT_EQ(shownPush["body"], "changed in didReceive");
    }
    EXPECT_EQ(shownPush["userInfo"], push(behaviours[index]));
    EXPECT_EQ(recorder_.expiryCallsWhenReleased.at("line-" + std::to_string(line)),
              behaviour == "inDidReceive" ? 0 : 1);
  }
  EXPECT_EQ(recorder_.made, static_cast<int>(behaviours.size()));
  for (const auto& service : recorder_.services) EXPECT_TRUE(service.expired());
}

TEST_F(NotificationHostTest, ALateDeliveryIsNotShownAgain) {
  start(milliseconds(20), milliseconds(20));
  host_->receive(1, push("toTest"));
  host_->receive(2, push("toTest"));
  waitUntilAllShown();
  ASSERT_EQ(recorder_.handlers.size(), 2u);

  // Line 1 comes back after the host showed it itself.
  std::move(recorder_.handlers[0])(withBody(UNMutableNotificationContent(), "late"));
  std::map<std::size_t, JSONValue> lines = shown();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["via"], "host");
  EXPECT_EQ(lines[1]["body"], "Original");

  // Line 2 comes back after the host is gone: nothing happens.
  host_.reset();
  std::move(recorder_.handlers[1])(withBody(UNMutableNotificationContent(), "later"));
  EXPECT_EQ(shown().size(), 2u);
}

TEST_F(NotificationHostTest, TheHostKeepsTheServiceUntilItsPushIsShown) {
  start(std::chrono::seconds(60));
  host_->receive(1, push("toTest"));
  ASSERT_EQ(recorder_.handlers.size(), 1u);
  EXPECT_FALSE(recorder_.services.at(0).expired()) << "a pending push lost its service";

  std::move(recorder_.handlers[0])(withBody(UNMutableNotificationContent(), "delivered"));
  EXPECT_TRUE(recorder_.services.at(0).expired()) << "a shown push kept its service";
  std::map<std::size_t, JSONValue> lines = shown();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[1]["via"], "extension");
  EXPECT_EQ(lines[1]["body"], "delivered");
  EXPECT_EQ(recorder_.expiryCallsWhenReleased.at("line-1"), 0);
}

TEST_F(NotificationHostTest, TheDestructorWaitsForPendingPushes) {
  // One the host's own timers must show...
  start(milliseconds(20), milliseconds(20));
  host_->receive(1, push("never"));
  host_.reset();
  std::map<std::size_t, JSONValue> lines = shown();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[1]["via"], "host");

  // ...and one its extension delivers from a thread of its own.
  start(std::chrono::seconds(60));
  host_->receive(2, push("toTest"));
  ASSERT_EQ(recorder_.handlers.size(), 1u);
  std::thread extensionThread([handler = std::move(recorder_.handlers[0])]() mutable {
    std::this_thread::sleep_for(milliseconds(20));
    std::move(handler)(withBody(UNMutableNotificationContent(), "from another thread"));
  });
  host_.reset();
  extensionThread.join();
  lines = shown();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[2]["via"], "extension");
  EXPECT_EQ(lines[2]["body"], "from another thread");
}

}  // namespace
