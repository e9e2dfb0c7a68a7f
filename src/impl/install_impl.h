// The base of the two install engines (`Install`, the fresh installation, and the repair run): the
// run's state word and control word, the component list, the newer installer's signal, the
// notifications to the front end, the store's SDK and the reports, the failure exit, and the install
// steps every engine shares (extraction, key files, setup programs, registry values).
//
// The engine is held by a shared pointer: the worker thread that runs `Main` shares ownership, so that
// nothing the worker uses is destroyed under it, also when the front end gives up waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/global_config.h"
#include "tool/client_update.h"
#include "tool/install_notify.h"

// The waits of a run. The defaults are the product's; tests shorten them.
struct EngineTiming {
  // WaitForFileLanded: checks `file_checks` times, `file_check_pause` apart (about 5 s).
  int file_checks = 5;
  std::chrono::milliseconds file_check_pause{1000};
  // DownloadWithRetry: attempts and the pause after each failed one.
  int download_attempts = 15;
  std::chrono::milliseconds retry_pause{2000};
  // SpeedBasedRetryStrategy: stalled speed ticks before a pause and resume, and the pause between them.
  int stall_ticks = 31;
  std::chrono::milliseconds stall_resume_pause{1000};
  // The self-update hand-over's wait for the newer installer's signal.
  std::chrono::milliseconds child_signal_wait{5000};
  // SetPostRegistry: pause between the version writes.
  int version_write_attempts = 3;
  int version_write_pause_ms = 500;
};

// Steady-clock now in nanoseconds.
int64_t SteadyNowNs();
// Wall-clock now in 100-ns units.
int64_t WallNow100ns();

class InstallImpl : public std::enable_shared_from_this<InstallImpl> {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // Runs the whole flow on the worker thread; the run's result is `GConfig`'s result code.
  virtual InstErrorCode Main() = 0;
  virtual void Stop() = 0;
  // The newer installer's signal: fulfils the promise once; later calls change nothing.
  virtual void OnChildInstallerMsg();
  // The process id of the newer installer this engine started (0 before it started one): the only
  // process whose hand-over message the window accepts.
  uint32_t child_installer_pid() const { return child_installer_pid_.load(); }
  void SetChildInstallerPid(uint32_t pid) { child_installer_pid_.store(pid); }
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  // With the caller holding `state_mutex()`: waits until the state is final or the deadline passes.
  bool WaitUntilFinished(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  std::mutex& state_mutex() { return state_mutex_; }
  int32_t state() const { return state_.load(); }
  int32_t control() const { return control_.load(); }
  const std::vector<data::Component>& components() const { return components_; }

  EngineTiming& timing() { return timing_; }
  const std::string& unzip_tool_path() const { return unzip_tool_path_; }

  // The notifications (worker thread).
  void NotifyStart();
  void NotifyInstallStart();
  void NotifyInstalling(size_t index, ComponentType type);
  void NotifyInstallEnd();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();
  // The one failure exit of a stage.
  InstErrorCode BadExit(const std::string& message);

  // The install steps every engine shares.
  bool ReleaseUnzipTool();
  bool InstallComps();
  bool UnzipComponent(const data::Component& component, const std::string& folder);
  bool ExecuteSetup(const data::Component& component, const std::string& folder);
  bool WaitForFileLanded(const std::vector<std::string>& paths);

  // The app-install state sent to the store's SDK (percent 0 is sent as none).
  virtual void SendAppState(const std::string& status, float percent, const std::string& completed,
                    const std::string& total);

 protected:
  // Posts a record to the front end when it still exists.
  void Post(const InstallStateCtrl& ctrl);
  void SetFinalState(InstallStateCode state);

  std::atomic<int32_t> state_{0};
  std::atomic<int32_t> control_{0};
  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::promise<int32_t> child_promise_;
  std::shared_future<int32_t> child_future_;
  std::once_flag child_once_;
  std::atomic<uint32_t> child_installer_pid_{0};
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> notify_;
  int64_t install_stage_start_ = 0;
  int64_t component_install_start_ = 0;
  int64_t request_start_ = 0;
  int64_t component_download_start_ = 0;
  std::string unzip_tool_path_;
  EngineTiming timing_;
};

// Registry steps of the install stage.
bool SetPreRegistry();
bool CheckComponentFiles(InstallImpl& engine, const data::Component& component, const std::string& folder);
bool SetPostRegistry(const std::vector<data::Component>& components, const EngineTiming& timing);
void SetUninstallEntry();
void SetAutoStartSwitch();

// The archive of a component in the download folder and its folder under the data folder.
std::string ComponentArchivePath(const data::Component& component);
std::string ComponentFolder(const data::Component& component);
// A component name that can become a file and folder name: no separators, no "." or "..", no Windows
// device name ("CON", "nul.7z", "COM1", ...).
bool IsValidComponentName(const std::string& name);

// The two-line toast of a starting run. The toast belongs to the front end, which installs the handler.
using EngineToastHandler = std::function<void(const std::string& first, const std::string& second)>;
void SetEngineToastHandler(EngineToastHandler handler);

// Result helpers: a change of the run's result, refused once a forced exit (103) has been stored: the
// front end stores it when the worker does not stop in time, and a late worker must not undo it.
void SetRunError(InstErrorCode code);
template <typename Fn>
void UpdateRunResult(Fn&& change) {
  GetGConfig().UpdateResult([&change](RunResult& r) {
    if (r.error_code != static_cast<int32_t>(InstErrorCode::ForcedExit)) change(r);
  });
}
