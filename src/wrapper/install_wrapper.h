// The front-end frame: `InstallWrapper`, the engine's one view of the user interface (it owns the
// engine, runs it on the install thread, executes the store's and the SDK's pause, resume and stop
// commands and stops the run once per process), the silent front end `InstallSilent`, and the two
// steps both front ends take at the end of a successful run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "impl/install_impl.h"
#include "tool/install_notify.h"

// How long the stop routine waits for the engine to reach a final state before it gives up on it.
inline constexpr std::chrono::seconds kEngineStopWait{3};

// Every front end derives from it. A front end is made as a shared object (the bus handlers and the
// engine hold it weakly), registered on the bus with `IInstallNotify::InitIpc` once it is built, given
// its engine with `SetEngine`, run once with `Exec` on the main thread, and destroyed.
class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  InstallWrapper(const InstallWrapper&) = delete;
  InstallWrapper& operator=(const InstallWrapper&) = delete;
  ~InstallWrapper() override;

  void OnInstallerParams(const InstallerParams&) override {}
  NotifyWindowHandle GetNotifyWindow() override { return 0; }
  // A pause (1), resume (0) or stop (2) of the store or the SDK: executed only with an engine set, for
  // the configured app id and from the configured SDK product.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  // Runs the front end until the run has ended (main thread, once).
  virtual void Exec() = 0;
  // Stops the run; any thread, any number of times. This frame's version runs the stop task once per
  // process (`RunStopTaskOnce`); the window's override adds its own steps around that call.
  virtual void StopInstallOnce();

  // A stop from outside the run (SIGINT, SIGTERM): the run ends as cancelled (102) unless it has
  // completed already, through `StopInstallOnce`. Any thread.
  void Cancel();
  // The same when the display is gone: only what needs no window (the window's steps that touch no
  // window, and the stop task). Any thread, also the UI thread inside the toolkit.
  virtual void CancelWithoutWindow();
  // Whether the engine has completed the run.
  bool RunCompleted() const;

  // The engine (or none); a previous engine is released. Set before `Exec`.
  void SetEngine(std::shared_ptr<InstallImpl> engine);
  const std::shared_ptr<InstallImpl>& engine() const { return engine_; }
  // Whether the run is being stopped or, in the silent front end, has finished.
  bool stop_requested() const { return stop_requested_.load() != 0; }

 protected:
  // Starts the install thread, which runs the engine's `Main` (it shares the engine, so a thread left
  // running by the stop task never outlives what it uses). Nothing without an engine or when the
  // thread runs already, or once a stop was requested; false then.
  bool StartInstallThread();
  // `StopInstallTask` under the process-wide once flag that every front end shares: only the first
  // caller of the process runs it, concurrent callers wait until it has finished, later ones return.
  void RunStopTaskOnce();
  // Sets `stop_requested`, stops the engine and waits for it at most `kEngineStopWait`; then joins the
  // install thread, or records a forced exit (103, unless another failure is recorded) and detaches it.
  void StopInstallTask();
  // Records the cancel (102) unless the run has completed or another result is recorded.
  void MarkCancelled() const;
  // Called by the stop task just after `stop_requested` is set, so a front end waiting for it wakes.
  virtual void OnStopRequested() {}

  std::atomic<uint8_t> stop_requested_{0};
  std::shared_ptr<InstallImpl> engine_;
  // The stop task may run on any thread while the front end starts the install thread: both hold this.
  std::mutex install_thread_mutex_;
  std::thread install_thread_;  // guarded by install_thread_mutex_
};

class InstallSilent : public InstallWrapper {
 public:
  void PostInstallCtrl(const InstallStateCtrl& ctrl) override { OnInstallCtrl(ctrl); }
  void PostAppInstallCtrl(const InstallerAppInstallState& state) override { OnAppInstallCtrl(state); }
  void OnInstallCtrl(const InstallStateCtrl& ctrl) override;
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}

  void Exec() override;

 protected:
  // A stop request wakes `Exec` at once, whatever the engine does next.
  void OnStopRequested() override { NotifyFinished(); }

 private:
  void NotifyFinished();

  std::atomic<int32_t> last_logged_{-1};
  std::mutex mutex_;
  std::condition_variable finished_cv_;  // with mutex_: the wait of Exec for stop_requested_
};

// The windowed front end is made through a factory that the installer window's code registers (the
// front ends' library is linked whole into the installer, so a registration at static initialisation
// is enough). Without one, `MakeWindowFrontEnd` gives none.
using WindowFrontEndFactory = std::function<std::shared_ptr<InstallWrapper>()>;
void SetWindowFrontEndFactory(WindowFrontEndFactory factory);
std::shared_ptr<InstallWrapper> MakeWindowFrontEnd();

// The shortcuts the configuration asks for at the end of a successful run (the desktop one once per
// user, a user's refusal remembered).
void CreateShortcutsAtEnd();
// Hands the store its deep link at the end of a successful run and reports it.
void LaunchStoreAtEnd();

// Test hook: lets the process-wide once-only stop run again.
void ResetStopOnceForTesting();
