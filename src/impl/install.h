// The engine of a fresh installation: the install run with its stages (self-update hand-over, download,
// install), the component list, the component download with its retries, stall handling and fallback,
// and pause, resume and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "download/slicedl/downloader.h"
#include "impl/install_impl.h"

namespace oem {
class OemTable;
}

// The stall strategy over the downloader's speed ticks: a tick and the one before it without a byte
// count as stalled; every 5 stalled ticks the shown progress creeps by one point; after `stall_ticks`
// stalled ticks the download is paused and resumed, and the fourth time it is restarted instead.
struct StallTracker {
  enum class Action { kNone, kResume, kRestart };
  struct Step {
    Action action = Action::kNone;
    bool bump_bonus = false;
  };
  int32_t stall_count = 0;
  int32_t resume_count = 0;
  int64_t previous_speed = 0;
  int32_t stall_ticks = 31;

  Step Next(int64_t speed);
};

// Removes, in place and keeping the order, the components this machine does not need.
void FilterComponents(std::vector<data::Component>& components, int32_t engine_type, int32_t client_type);

// A component list that can be installed: every name valid as a file name and none twice (case
// ignored). False with the offending name in `bad`.
bool CheckComponentNames(const std::vector<data::Component>& components, std::string& bad);

// The window of the front end as the self-update hand-over reads it (position of its top-left corner).
struct WindowPosition {
  int32_t left = 0;
  int32_t top = 0;
};
// The front end's window layer answers where a window is; without it no position options are passed.
using WindowPositionReader = std::function<std::optional<WindowPosition>(NotifyWindowHandle)>;
void SetWindowPositionReader(WindowPositionReader reader);

// The skin archive (ZIP) the window layer was given at start-up; the front end installs the source.
using SkinArchiveSource = std::function<std::optional<std::span<const uint8_t>>()>;
void SetSkinArchiveSource(SkinArchiveSource source);

// Writes the window images and the icon for a newer installer (only when an app is to be installed and
// the run is not app-specific). Failures are logged.
void ReleaseResourceForSelfUpdate();
void ReleaseDuiResource();

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);
  ~Install() override;

  InstErrorCode Main() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

  InstErrorCode DownloadStage();
  InstErrorCode InstallStage();
  bool RequestCompInfo();
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo();
  void NotifyRequest();
  void NotifyDownloaded();

  bool CheckComponentCache();
  bool Download();
  bool DoDownload(const std::string& archive, const data::Component& component);
  slicedl::Result DownloadWithRetry(const std::string& archive, const data::Component& component);
  // True when the download was stopped so that it is started again.
  bool SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& bonus);
  void NotifyProgress(double percent, uint64_t size, ComponentType type);

  std::optional<InstErrorCode> HandleSelfUpdate();

  uint64_t total_size() const { return total_size_.load(); }
  uint64_t finished_size() const { return finished_size_.load(); }
  bool from_oem_cache() const { return from_oem_cache_; }
  bool has_downloader() const;
  StallTracker& stall_tracker() { return stall_; }

 protected:
  // The worker's side of the stall strategy: what the speed callback asked for.
  enum class PendingAction : int32_t { kNone = 0, kResume = 1, kRestart = 2 };
  slicedl::Downloader* GetDownloader();
  bool StopRequested() const { return control_.load() == 2; }
  // Sleeps on the steady clock; false when a stop request ended it.
  bool PauseUnlessStopped(std::chrono::milliseconds pause);
  // Waits while paused (after sending "paused" when it has not been sent); false when stopped.
  bool WaitWhilePaused();
  // Sends "paused" to the SDK when a pause has not been reported yet.
  void ReportPausedOnce();
  bool VerifyOrRemoveArchive(const std::string& archive, const data::Component& component, bool& present);
  bool StartNewerInstaller(const std::string& downloaded, const std::string& md5);

  // Set by Stop: the service requests and downloads of the worker thread end at once (the thread's
  // request stop, download::ScopedRequestStop, for the whole of Main).
  std::atomic<bool> request_stop_{false};
  std::atomic<uint64_t> total_size_{0};
  std::atomic<uint64_t> finished_size_{0};
  bool from_oem_cache_ = false;
  std::atomic<bool> pause_report_pending_{false};
  std::unique_ptr<oem::OemTable> oem_table_;
  mutable std::mutex downloader_mutex_;
  std::unique_ptr<slicedl::Downloader> downloader_;
  std::shared_future<slicedl::Result> task_;
  StallTracker stall_;
  std::atomic<int32_t> pending_action_{0};
  // Set by the downloader's result callback of the current attempt (under action_mutex_).
  std::atomic<bool> download_ended_{false};
  std::mutex action_mutex_;
  std::condition_variable action_cv_;
  std::atomic<int64_t> last_progress_ns_{0};
};
