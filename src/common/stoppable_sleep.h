// Sleeping in a thread that its owner may ask to stop (a std::jthread's stop token).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

// Sleeps for `pause` on the steady clock, or less when a stop is requested. False when the stop was
// requested (before the sleep or during it), true when the whole pause passed.
inline bool SleepUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}
