// Deadlines from time-outs that come from outside (settings, callers): a time-out too long for the
// clock means "no end" rather than an overflow into the past.
#pragma once

#include <chrono>

namespace platform {

// `now` + `timeout`, saturated: a time-out beyond the clock's range gives its last instant, a negative
// one gives `now` (the wait ends at once).
inline std::chrono::steady_clock::time_point DeadlineAfter(
    std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  using Clock = std::chrono::steady_clock;
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace platform
