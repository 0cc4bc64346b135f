// A URLSession whose transfers finish only when the test says so. Every
// transfer is recorded with its request; the test completes or cancels it
// from whatever thread it likes, and the completion runs there, exactly once.
// A cancel completes the transfer at once unless the session was told to
// leave cancelled transfers running, as a real session whose completion is
// already on its way may. Install it with ScopedFakeURLSession; it must
// outlive every task it made.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Foundation/URLSession.h"

class FakeDataTask final : public URLSessionDataTask {
 public:
  using Reply = std::pair<long, std::string>;

  FakeDataTask(URLRequest request, URLSessionDataTaskCompletion completion,
               std::optional<Reply> replyOnResume = std::nullopt, bool cancelCompletes = true)
      : request_(std::move(request)),
        completion_(std::move(completion)),
        replyOnResume_(std::move(replyOnResume)),
        cancelCompletes_(cancelCompletes) {}

  // Replies at once, inside resume, when the session was told to: the
  // completion then runs before the caller has even seen the task.
  void resume() override {
    std::optional<Reply> replyNow;
    {
      std::lock_guard guard(mutex_);
      if (resumed_) return;
      resumed_ = true;
      replyNow = std::exchange(replyOnResume_, std::nullopt);
    }
    if (replyNow) reply(replyNow->first, std::move(replyNow->second));
  }

  void cancel() override {
    {
      std::lock_guard guard(mutex_);
      ++cancelCalls_;
    }
    if (!cancelCompletes_) return;  // The test completes it later, any way it likes.
    finish(std::nullopt, nullptr, URLError::cancelled);
  }

  // Completes the transfer as if the server answered; false if it had
  // completed already.
  bool reply(long statusCode, std::string body) {
    return finish(std::move(body), std::make_shared<HTTPURLResponse>(statusCode), std::nullopt);
  }
  bool fail(URLError error = URLError::cannotConnect) {
    return finish(std::nullopt, nullptr, error);
  }

  const URLRequest& request() const { return request_; }
  bool resumed() const {
    std::lock_guard guard(mutex_);
    return resumed_;
  }
  int cancelCalls() const {
    std::lock_guard guard(mutex_);
    return cancelCalls_;
  }
  bool completed() const {
    std::lock_guard guard(mutex_);
    return !completion_;
  }

 private:
  bool finish(std::optional<std::string> data, std::shared_ptr<const URLResponse> response,
              std::optional<URLError> error) {
    URLSessionDataTaskCompletion completion;
    {
      std::lock_guard guard(mutex_);
      if (!completion_) return false;
      completion = std::move(completion_);
      completion_ = {};
    }
    std::move(completion)(std::move(data), std::move(response), error);
    return true;
  }

  const URLRequest request_;
  mutable std::mutex mutex_;
  URLSessionDataTaskCompletion completion_;
  std::optional<Reply> replyOnResume_;
  const bool cancelCompletes_;
  bool resumed_ = false;
  int cancelCalls_ = 0;
};

class FakeURLSession final : public URLSession {
 public:
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(
      URLRequest request, URLSessionDataTaskCompletion completion) override {
    std::lock_guard guard(mutex_);
    auto task = std::make_shared<FakeDataTask>(std::move(request), std::move(completion),
                                               replyOnResume_, cancelCompletes_);
    tasks_.push_back(task);
    return task;
  }

  // Every later task replies with this from inside its own resume.
  void replyOnResume(long statusCode, std::string body) {
    std::lock_guard guard(mutex_);
    replyOnResume_ = FakeDataTask::Reply(statusCode, std::move(body));
  }

  // Every later task only counts its cancels and stays open until the test
  // replies or fails it.
  void leaveCancelledTransfersRunning() {
    std::lock_guard guard(mutex_);
    cancelCompletes_ = false;
  }

  std::vector<std::shared_ptr<FakeDataTask>> tasks() const {
    std::lock_guard guard(mutex_);
    return tasks_;
  }
  std::shared_ptr<FakeDataTask> lastTask() const {
    std::lock_guard guard(mutex_);
    return tasks_.empty() ? nullptr : tasks_.back();
  }
  void forgetTasks() {
    std::lock_guard guard(mutex_);
    tasks_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<FakeDataTask::Reply> replyOnResume_;
  bool cancelCompletes_ = true;
  std::vector<std::shared_ptr<FakeDataTask>> tasks_;
};

// Makes a FakeURLSession the shared session for the length of a scope.
class ScopedFakeURLSession {
 public:
  ScopedFakeURLSession() { URLSession::setSharedForTesting(&session_); }
  ~ScopedFakeURLSession() { URLSession::setSharedForTesting(nullptr); }
  FakeURLSession* operator->() { return &session_; }
  FakeURLSession& operator*() { return session_; }

 private:
  FakeURLSession session_;
};
