/*
 * Implements the two timer clocks and the process-wide default clock. MainLoopClock keeps one heap
 * record per timer so the pointer handed to GLib stays put while the map changes, and it removes
 * each GLib source on cancel or destruction. ManualClock only computes due times and runs
 * callbacks inside Advance, which lets tests step time by hand. The default clock is created
 * lazily and read under a mutex, so SetDefaultTimerClock may replace it before windows are built.
 */
#include "ui/timer_clock.h"

#include <glib.h>

namespace ui {

struct MainLoopClock::Timer {
  guint source = 0;
  Callback callback;
};

MainLoopClock::~MainLoopClock() {
  // Removes each outstanding GLib source so no callback can reach a freed Timer after the clock is
  // gone.
  for (auto& [id, timer] : timers_) g_source_remove(timer->source);
}

uint64_t MainLoopClock::Start(std::chrono::milliseconds period, Callback callback) {
  auto timer = std::make_unique<Timer>();
  timer->callback = std::move(callback);
  // A zero period would spin the loop; Windows rounds such timers up to 10 ms, and so does this one.
  const guint ms = static_cast<guint>(std::max<int64_t>(period.count(), 10));
  timer->source = g_timeout_add(
      ms,
      [](gpointer data) -> gboolean {
        // Copy: the callback may cancel this timer and free its record.
        Callback cb = static_cast<Timer*>(data)->callback;
        cb();
        return G_SOURCE_CONTINUE;
      },
      timer.get());
  const uint64_t id = next_id_++;
  timers_[id] = std::move(timer);
  return id;
}

void MainLoopClock::Cancel(uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_remove(it->second->source);
  timers_.erase(it);
}

uint64_t ManualClock::Start(std::chrono::milliseconds period, Callback callback) {
  // Same 10 ms floor as the main-loop clock, so tests see the same timing.
  if (period.count() < 10) period = std::chrono::milliseconds(10);
  const uint64_t id = next_id_++;
  // Holding the callback through a shared_ptr lets Advance keep it alive while it runs, even if it
  // cancels its own timer.
  timers_[id] = Timer{period, now_ + period, std::make_shared<Callback>(std::move(callback))};
  return id;
}

void ManualClock::Cancel(uint64_t id) { timers_.erase(id); }

// Repeatedly picks the earliest due timer no later than `end`, with ties going to the lowest id
// because the map iterates in id order. Example: a 25 ms timer started at 0 and Advance(60) fires
// at 25 and 50; it is then due at 75, past 60, so the loop stops and now_ becomes 60.
void ManualClock::Advance(std::chrono::milliseconds by) {
  const auto end = now_ + by;
  for (;;) {
    uint64_t next = 0;
    // One past `end` serves as "nothing due"; ids start at 1, so next == 0 means no candidate was
    // found.
    std::chrono::milliseconds due = end + std::chrono::milliseconds(1);
    for (const auto& [id, t] : timers_) {
      if (t.due < due) {
        due = t.due;
        next = id;
      }
    }
    if (next == 0 || due > end) break;
    now_ = due;
    Timer& t = timers_[next];
    // The next due time is set before the callback runs, so a callback that cancels or restarts
    // the timer is not overwritten afterwards.
    t.due += t.period;
    auto callback = t.callback;
    (*callback)();
  }
  now_ = end;
}

namespace {
std::mutex g_clock_mutex;
std::shared_ptr<TimerClock> g_clock;
}  // namespace

std::shared_ptr<TimerClock> DefaultTimerClock() {
  std::lock_guard lock(g_clock_mutex);
  if (!g_clock) g_clock = std::make_shared<MainLoopClock>();
  return g_clock;
}

void SetDefaultTimerClock(std::shared_ptr<TimerClock> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

}  // namespace ui
