// The requests to end the process that a console or a service manager sends (SIGINT, SIGTERM), taken
// as ordinary events: they are blocked for every thread and read by one watcher thread, which calls a
// handler on its own thread, where any code may run.
#pragma once

#include <functional>
#include <thread>

namespace platform {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts later. Call it first in
// main, before any thread exists. Child processes get an empty mask (process_start.cpp).
void BlockStopSignals();

class StopSignalWatcher {
 public:
  StopSignalWatcher() = default;
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Starts the watcher: `on_signal` runs on the watcher's thread for every SIGINT or SIGTERM that
  // arrives (with the signal number). False when it cannot watch (the signals stay blocked).
  bool Start(std::function<void(int)> on_signal);
  // Stops and joins the watcher; later signals stay pending.
  void Stop();

 private:
  void Run();

  std::function<void(int)> on_signal_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace platform
