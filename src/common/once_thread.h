// A thread that is started at most once per object and is always joined: by `Join` with a deadline, or
// at the latest when the object ends (at process exit for a function-local static). A body that takes a
// stop token can be asked to end early (`Stop`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

class OnceThread {
 public:
  explicit OnceThread(std::function<void()> body) : body_([b = std::move(body)](std::stop_token) { b(); }) {}
  explicit OnceThread(std::function<void(std::stop_token)> body) : body_(std::move(body)) {}
  ~OnceThread() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  OnceThread(const OnceThread&) = delete;
  OnceThread& operator=(const OnceThread&) = delete;

  // Starts the thread on the first call; later calls do nothing. A stop requested before the first call
  // reaches the body as a stop token that is already set.
  void StartOnce() {
    std::call_once(once_, [this] {
      std::lock_guard lock(mutex_);  // `Wait` and `Join` read `thread_` under the mutex
      thread_ = std::thread([this, token = stop_.get_token()] {
        body_(token);
        std::lock_guard done_lock(mutex_);
        done_ = true;
        done_cv_.notify_all();
      });
    });
  }

  // Waits until the body has returned (true), or the time has passed (false); true when never started.
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return true;
    return done_cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [this] { return done_; });
  }

  // `Wait`, then joins the thread when its body has returned.
  bool Join(std::chrono::milliseconds timeout) {
    if (!Wait(timeout)) return false;
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join();
    return true;
  }

  // Asks the body to end (through its stop token), then `Join`.
  bool Stop(std::chrono::milliseconds timeout) {
    stop_.request_stop();
    return Join(timeout);
  }

 private:
  std::function<void(std::stop_token)> body_;
  std::stop_source stop_;
  std::once_flag once_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;    // guarded by mutex_
  std::thread thread_;   // guarded by mutex_ (written once by StartOnce, joined by Join)
};
