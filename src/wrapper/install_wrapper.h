// The front-end frame: `InstallWrapper`, the engine's one view of the user interface (it owns the
// engine, runs it on the install thread, executes the store's and the SDK's pause, resume and stop
// commands and stops the run once per process), the silent front end `InstallSilent`, and the two
// steps both front ends take at the end of a successful run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "impl/install_impl.h"
#include "tool/install_notify.h"

// How long the stop routine waits for the engine to reach a final state before it gives up on it.
inline constexpr std::chrono::seconds kEngineStopWait{3};

class InstallWrapper : public IInstallNotify {
 public:
  ~InstallWrapper() override;

  void OnInstallerParams(const InstallerParams&) override {}
  NotifyWindowHandle GetNotifyWindow() override { return 0; }
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  // Runs the front end until the run has ended (main thread, once).
  virtual void Exec() = 0;
  // Stops the run; any thread, any number of times: only the first call of the process does the work,
  // concurrent callers wait for it.
  virtual void StopInstallOnce();

  // The engine (or none); a previous engine is released.
  void SetEngine(std::shared_ptr<InstallImpl> engine);
  const std::shared_ptr<InstallImpl>& engine() const { return engine_; }
  bool stop_requested() const { return stop_requested_.load() != 0; }

 protected:
  void StopInstallTask();
  // Called by the stop task once `stop_requested` is set, so a front end waiting for it wakes.
  virtual void OnStopRequested() {}

  std::atomic<uint8_t> stop_requested_{0};
  std::shared_ptr<InstallImpl> engine_;
  std::thread install_thread_;
};

class InstallSilent : public InstallWrapper {
 public:
  void PostInstallCtrl(const InstallStateCtrl& ctrl) override { OnInstallCtrl(ctrl); }
  void PostAppInstallCtrl(const InstallerAppInstallState& state) override { OnAppInstallCtrl(state); }
  void OnInstallCtrl(const InstallStateCtrl& ctrl) override;
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}

  void Exec() override;

 protected:
  void OnStopRequested() override { NotifyFinished(); }

 private:
  void NotifyFinished();

  std::atomic<int32_t> last_progress_{-1};
  std::mutex mutex_;
  std::condition_variable finished_cv_;  // with mutex_: the wait of Exec for stop_requested_
};

// The shortcuts the configuration asks for at the end of a successful run (the desktop one once per
// user, a user's refusal remembered).
void CreateShortcutsAtEnd();
// Hands the store its deep link at the end of a successful run and reports it.
void LaunchStoreAtEnd();

// Test hook: lets the process-wide once-only stop run again.
void ResetStopOnceForTesting();
