// The clock of window timers, injectable: the real one runs timers on the GLib main loop of the
// thread that owns the windows; the manual one fires them only when a test advances it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ui {

class TimerClock {
 public:
  using Callback = std::function<void()>;
  virtual ~TimerClock() = default;
  // Calls `callback` every `period` on the UI thread until `Cancel`; returns a non-zero id.
  virtual uint64_t Start(std::chrono::milliseconds period, Callback callback) = 0;
  virtual void Cancel(uint64_t id) = 0;
};

// Timers of the GLib main loop (the default context).
class MainLoopClock : public TimerClock {
 public:
  ~MainLoopClock() override;
  uint64_t Start(std::chrono::milliseconds period, Callback callback) override;
  void Cancel(uint64_t id) override;

 private:
  struct Timer;
  std::map<uint64_t, std::unique_ptr<Timer>> timers_;
  uint64_t next_id_ = 1;
};

// Timers that fire only in `Advance`, in the order of their due times (ties in start order), on the
// thread that advances it. A callback may start or cancel timers.
class ManualClock : public TimerClock {
 public:
  uint64_t Start(std::chrono::milliseconds period, Callback callback) override;
  void Cancel(uint64_t id) override;
  void Advance(std::chrono::milliseconds by);
  std::chrono::milliseconds now() const { return now_; }
  size_t active() const { return timers_.size(); }

 private:
  struct Timer {
    std::chrono::milliseconds period;
    std::chrono::milliseconds due;
    std::shared_ptr<Callback> callback;
  };
  std::map<uint64_t, Timer> timers_;
  uint64_t next_id_ = 1;
  std::chrono::milliseconds now_{0};
};

// The clock that windows created from now on use; the main-loop clock unless a test sets another.
std::shared_ptr<TimerClock> DefaultTimerClock();
void SetDefaultTimerClock(std::shared_ptr<TimerClock> clock);

}  // namespace ui
