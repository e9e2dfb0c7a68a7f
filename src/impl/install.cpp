/*
 * Runs the installer's job: an optional hand-over to a newer installer, then a download stage that
 * fetches the component list and each component's archive, then an install stage that unpacks them
 * and writes the registry entries. Install::Main holds the installing mutex for the whole run and
 * calls the stages in order; failures go through BadExit, with the details recorded by
 * UpdateRunResult and SetRunError. Stop, Pause and Resume arrive from other threads and meet the
 * worker through control_ (0 running, 1 paused, 2 stopped), control_mutex_ and two condition
 * variables. The segmented downloader sits behind downloader_mutex_. StallTracker turns speed
 * readings into resume or restart requests that the worker thread carries out.
 */
#include "impl/install.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/cmdline_util.h"
#include "common/disk_util.h"
#include "common/hash_util.h"
#include "common/instance_lock.h"
#include "common/log/install_logger.h"
#include "common/log/log_excerpt.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/security_util.h"
#include "download/curl_setup.h"
#include "download/http_helpers.h"
#include "install_report/install_events.h"
#include "ipc/ipc_query.h"
#include "platform/archive.h"
#include "platform/file.h"
#include "platform/prefix.h"
#include "tool/downloader_policy.h"
#include "tool/icon_extract.h"
#include "tool/oem_table.h"

namespace fs = std::filesystem;

namespace {

// Target and query id of the IPC query that DownloadStage sends, and waits on, before a full run
// of an SDK product downloads.
constexpr int32_t kClientInstallerDownloader = 10011;
constexpr int32_t kQueryStopDownload = 50001;
// The newer installer is copied through memory; an installer is tens of megabytes, so a file far beyond
// that is no installer.
constexpr uint64_t kMaxInstallerBytes = 1024ull * 1024 * 1024;

// A fresh parameter set for each report, filled with the common install fields.
ReportParams CommonParams() {
  ReportParams params;
  FillInstallCommonParams(params);
  return params;
}

// Truncates, so 1,999,999 ns count as 1 ms.
int64_t MsSince(int64_t start_ns) { return (SteadyNowNs() - start_ns) / 1'000'000; }

std::string Lower(std::string s) {
  // Lowers byte by byte with std::tolower in the current C locale; the unsigned char cast keeps
  // bytes of 0x80 and above from reaching tolower as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One mutex guards both front-end callbacks. Users copy a callback out under the lock and call the
// copy without holding it.
std::mutex g_window_mutex;
WindowPositionReader g_window_reader;
SkinArchiveSource g_skin_source;

// Size of a file, -1 when it cannot be read.
int64_t FileSize(const std::string& windows_path) {
  // A path with no host form gives -1, as does a file_size error; callers narrow the result to
  // int32_t.
  auto host = platform::ToHostPath(windows_path);
  if (!host) return -1;
  std::error_code ec;
  const auto size = fs::file_size(*host, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

enum class EntryState { kAbsent, kPresent, kUnreadable };
EntryState Probe(const std::string& windows_path) {
  auto host = platform::ToHostPath(windows_path);
  if (!host) return EntryState::kUnreadable;
  std::error_code ec;
  // symlink_status reports a link itself without following it. A missing entry is kAbsent; any
  // other error, or a path with no host form, is kUnreadable.
  const auto st = fs::symlink_status(*host, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? EntryState::kAbsent : EntryState::kUnreadable;
  return fs::exists(st) ? EntryState::kPresent : EntryState::kAbsent;
}

bool RemoveFile(const std::string& windows_path) {
  auto host = platform::ToHostPath(windows_path);
  if (!host) return false;
  std::error_code ec;
  fs::remove(*host, ec);
  // True only when the entry is gone afterwards, so a path that was already missing also counts as
  // removed. The first check reads the error from remove before the status call reuses ec.
  return !ec && !fs::exists(fs::symlink_status(*host, ec));
}

}  // namespace

// ---- Stall strategy -------------------------------------------------------------------------------------

StallTracker::Step StallTracker::Next(int64_t speed) {
  Step step;
  // A tick is stalled only when both this speed and the previous one are 0, so the first zero
  // after a nonzero reading does not count. Every fifth stalled tick bumps the bonus. Each time
  // stall_count reaches stall_ticks a resume is asked for; resume_count is not reset when speed
  // returns, so the fourth such time since the last restart asks for a restart. With stall_ticks
  // 10 and steady zeros, stalled ticks 10, 20 and 30 resume and tick 40 restarts.
  if (speed != 0 || previous_speed != 0) {
    stall_count = 0;
  } else {
    ++stall_count;
    if (stall_count % 5 == 0) step.bump_bonus = true;
    if (stall_count >= stall_ticks) {
      ++resume_count;
      if (resume_count > 3) {
        resume_count = 0;
        stall_count = 0;
        previous_speed = speed;
        step.action = Action::kRestart;
        return step;
      }
      step.action = Action::kResume;
      stall_count = 0;
    }
  }
  previous_speed = speed;
  return step;
}

// ---- Component list ----------------------------------------------------------------------------------

void FilterComponents(std::vector<data::Component>& components, int32_t engine_type, int32_t client_type) {
  // Called only for runs that are not full installs. The store client always stays; the
  // virtualization and Android subsystem parts stay only with engine type 1; the mini program
  // stays with client type 4 or engine type 2; every other type is removed.
  std::erase_if(components, [&](const data::Component& c) {
    switch (c.type) {
      case ComponentType::StoreClient:
        return false;
      case ComponentType::Virtualization:
      case ComponentType::AndroidSubsystem:
        return engine_type != 1;
      case ComponentType::KibbitMiniProgram:
        return !(client_type == 4 || engine_type == 2);
      default:
        return true;
    }
  });
}

// Reports the first name that is invalid or that repeats an earlier one regardless of ASCII case:
// "Core" followed by "core" reports "core". An empty list passes.
bool CheckComponentNames(const std::vector<data::Component>& components, std::string& bad) {
  std::vector<std::string> seen;
  for (const auto& c : components) {
    if (!IsValidComponentName(c.name)) {
      bad = c.name;
      return false;
    }
    std::string key = Lower(c.name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      bad = c.name;
      return false;
    }
    seen.push_back(std::move(key));
  }
  return true;
}

void SetWindowPositionReader(WindowPositionReader reader) {
  std::lock_guard lock(g_window_mutex);
  g_window_reader = std::move(reader);
}

// ---- Install ----------------------------------------------------------------------------------------

Install::Install(std::weak_ptr<IInstallNotify> notify)
    : InstallImpl(std::move(notify)), oem_table_(std::make_unique<oem::OemTable>()) {
  // libcurl's global set-up runs once per process, before any transfer, and is never undone while the
  // process runs: another thread may still use it.
  download::EnsureCurlGlobalInit();
}

Install::~Install() {
  // The downloader is taken out under the lock so that the stop and the wait run without holding
  // it, and it is destroyed only after its task has ended.
  std::unique_ptr<slicedl::Downloader> downloader;
  {
    std::lock_guard lock(downloader_mutex_);
    downloader = std::move(downloader_);
  }
  if (downloader) {
    downloader->stop();
    if (task_.valid()) task_.wait();
  }
}

bool Install::has_downloader() const {
  std::lock_guard lock(downloader_mutex_);
  return downloader_ != nullptr;
}

// Creates the downloader on first use. Callers go on using the raw pointer after the lock is
// released.
slicedl::Downloader* Install::GetDownloader() {
  std::lock_guard lock(downloader_mutex_);
  if (!downloader_) downloader_ = std::make_unique<slicedl::Downloader>();
  return downloader_.get();
}

InstErrorCode Install::Main() {
  // The Release guard frees the installing mutex on every return, the early ones included.
  download::ScopedRequestStop request_stop(&request_stop_);
  const std::string mutex_name = GetInstallingMutexName();
  AcquireNamedMutex(mutex_name, true);
  struct Release {
    std::string name;
    ~Release() { ReleaseNamedMutex(name, true); }
  } release{mutex_name};

  // A value here means the run ends with the hand-over's result before NotifyStart.
  if (auto handed = HandleSelfUpdate()) return *handed;
  NotifyStart();
  const int32_t action = GetGConfig().install_action;
  // install_action 0 runs both stages, 1 only the download and 2 only the install. Any other value
  // runs neither stage and still reports completion.
  if (action == 0 || action == 1) {
    if (InstErrorCode r = DownloadStage(); r != InstErrorCode::Success) return r;
  }
  if (action == 0 || action == 2) {
    // A stop between the stages ends the run; so does a stop while every archive was already there.
    if (StopRequested()) {
      SetRunError(InstErrorCode::Cancelled);
      return BadExit("install stopped");
    }
    if (InstErrorCode r = InstallStage(); r != InstErrorCode::Success) return r;
  }
  NotifyComplete();
  return InstErrorCode::Success;
}

void Install::NotifyRequest() {
  QLOG("NotifyRequest");
  // The Requesting state makes RequestCompInfo ask GetClientUpdateInfo, and request_start_ times
  // the download for NotifyDownloaded.
  state_.store(static_cast<int32_t>(InstallStateCode::Requesting));
  SendAppState("INIT", 0, "", "");
  request_start_ = SteadyNowNs();
  SendReport("installer_request_start", CommonParams());
}

void Install::NotifyDownloaded() {
  QLOG("NotifyDownloaded");
  state_.store(static_cast<int32_t>(InstallStateCode::DownloadComplete));
  SendAppState("complete", 0, "", "");
  ReportDownloadComplete(MsSince(request_start_));
}

InstErrorCode Install::DownloadStage() {
  NotifyRequest();
  if (!RequestCompInfo()) {
    // A request ended by the stop is a cancel, not a failed request.
    if (StopRequested()) SetRunError(InstErrorCode::Cancelled);
    return BadExit("request compinfo fail");
  }
  SendReport("installer_download_start", CommonParams());
  QLOG("request compinfo success");
  const GConfig& g = GetGConfig();
  // Only full runs of an SDK product send the stop-download query, waiting on it before any
  // archive is fetched.
  if (g.install_action == 0 && !g.sdk_product.empty()) {
    ipc::QueryStopDownload query;
    query.channel_id = g.install_config.channel_id.value_or(0);
    nlohmann::json data;
    to_json(data, query);
    ipc::IpcQuerier::Query(kClientInstallerDownloader, static_cast<ipc::QueryId>(kQueryStopDownload), data, 5000,
                           true)
        .wait();
  }
  // When every archive is already present with a matching MD5, Download is skipped. The cache
  // check also removes bad archives on its way.
  if (CheckComponentCache() || Download()) {
    QLOG("download success");
    NotifyDownloaded();
    return InstErrorCode::Success;
  }
  return BadExit("download fail");
}

InstErrorCode Install::InstallStage() {
  NotifyInstallStart();
  // Returns at once when the download stage already filled components_.
  if (!RequestCompInfo()) return BadExit("request compinfo fail");
  if (!SetPreRegistry()) return BadExit("set pre registery fail");
  QLOG("set pre registery success");
  if (!ReleaseUnzipTool()) return BadExit("release 7za fail");
  if (!InstallComps()) return BadExit("install comps fail");
  QLOG("install comps success");
  if (!SetPostRegistry(components_, timing_)) return BadExit("set post registery fail");
  QLOG("set post registery success");
  SetUninstallEntry();
  SetAutoStartSwitch();
  const GConfig& g = GetGConfig();
  // The cache entry is dropped only when the list came from it, and only after the install has
  // succeeded.
  if (from_oem_cache_) oem_table_->Remove(oem::ClientUpdateInfoKey(g.install_config.channel_id.value_or(0)));
  // The installer's own edition bit, whoever started the run.
  UpdateOemCounter("pmo");
  NotifyInstallEnd();
  return InstErrorCode::Success;
}

bool Install::RequestCompInfo() {
  // The list is fetched once per run, so the install stage reuses the download stage's list.
  if (!components_.empty()) return true;
  GConfig& g = GetGConfig();
  std::optional<data::ClientUpdateInfo> info;
  const int32_t state = state_.load();
  // The source follows the state. Requesting uses the cache, then the service; BeginInstall with
  // an SDK product uses the cache when it is trusted, else the service; any other state finds no
  // list and fails.
  if (state == static_cast<int32_t>(InstallStateCode::Requesting)) {
    info = GetClientUpdateInfo();
  } else if (state == static_cast<int32_t>(InstallStateCode::BeginInstall) && !g.sdk_product.empty()) {
    if (oem_table_->CacheTrusted()) {
      info = oem_table_->GetClientUpdateInfo(g.install_config.channel_id.value_or(0));
      if (info) from_oem_cache_ = true;
    } else {
      // A list that another user could have written never steers an elevated run: the service is asked.
      info = RequestClientUpdateInfo();
    }
  }
  // No list is a failure with a code of its own, never a run that ends with 0.
  auto fail = [](InstErrorCode code) {
    // Keeps an error code that was already recorded and sets its own only when the code is still
    // 0.
    UpdateRunResult([code](RunResult& r) {
      if (r.error_code == 0) r.error_code = static_cast<int32_t>(code);
    });
    return false;
  };
  if (!info) return fail(InstErrorCode::RequestFailed);
  g.install_config.quenlix_main_version = info->version;
  // A missing or empty experiment id is recorded as "Empty".
  SetExperimentId(info->exp_id && !info->exp_id->empty() ? *info->exp_id : "Empty");
  std::vector<data::Component> list = info->components;
  if (!g.full_install) FilterComponents(list, g.engine_type, g.install_config.client_type.value_or(-1));
  std::string bad;
  if (!CheckComponentNames(list, bad)) {
    QLOG("component list refused, bad or repeated name: {}", LogExcerpt(bad));
    return fail(InstErrorCode::ResponseCheckFailed);
  }
  // A list left empty by filtering fails as RequestFailed.
  if (list.empty()) {
    QLOG("no component to install");
    return fail(InstErrorCode::RequestFailed);
  }
  uint64_t total = 0;
  for (const auto& c : list) total += c.size;
  components_ = std::move(list);
  total_size_.store(total);
  return true;
}

std::optional<data::ClientUpdateInfo> Install::GetClientUpdateInfo() {
  const GConfig& g = GetGConfig();
  const uint64_t channel = g.install_config.channel_id.value_or(0);
  std::optional<data::ClientUpdateInfo> info;
  // For an SDK product the cache is tried first and the service on a miss. Any result, a cached
  // one included, is written back to the cache.
  if (!g.sdk_product.empty()) info = oem_table_->GetClientUpdateInfo(channel);
  if (!info) info = RequestClientUpdateInfo();
  if (!g.sdk_product.empty() && info) oem_table_->SetClientUpdateInfo(channel, *info);
  return info;
}

void Install::Stop() {
  {
    // control_ is stored under control_mutex_ so that a waiter checking its predicate under that
    // lock cannot miss the stop; both condition variables are woken afterwards.
    std::lock_guard lock(control_mutex_);
    control_.store(2);
  }
  request_stop_.store(true);
  control_cv_.notify_all();
  action_cv_.notify_all();
  slicedl::Downloader* downloader = nullptr;
  std::shared_future<slicedl::Result> task;
  {
    std::lock_guard lock(downloader_mutex_);
    downloader = downloader_.get();
    // The task is copied under the lock and waited on without it; the raw pointer stays in use
    // after the lock is released.
    task = task_;
  }
  if (!downloader) return;
  if (downloader->state() != 0) downloader->stop();
  if (task.valid()) task.wait();
}

void Install::Pause() {
  {
    std::lock_guard lock(control_mutex_);
    // A stop is final; a second pause is not reported again.
    if (control_.load() != 0) return;
    // Only a running run can be paused.
    control_.store(1);
    // "paused" goes to the SDK once: from the progress callback of a paused download, or from the
    // worker when it holds before a download (no transfer runs then to report it).
    pause_report_pending_.store(true);
  }
  // The worker makes sure the pause holds (see DownloadWithRetry).
  action_cv_.notify_all();
  std::lock_guard lock(downloader_mutex_);
  // The downloader is paused directly only in its state 1. Otherwise the worker's loop in
  // DownloadWithRetry sees the pause and holds.
  if (downloader_ && downloader_->state() == 1) downloader_->pause();
}

void Install::Resume() {
  {
    std::lock_guard lock(control_mutex_);
    // Only a paused run resumes; clearing the pending report keeps a pause that was never reported
    // from being sent late.
    if (control_.load() != 1) return;
    control_.store(0);
    pause_report_pending_.store(false);
  }
  control_cv_.notify_all();
  std::lock_guard lock(downloader_mutex_);
  if (downloader_ && downloader_->state() == 2) downloader_->resume();
}

void Install::ReportPausedOnce() {
  // The exchange lets only one of the progress callback and the worker send the report.
  if (pause_report_pending_.exchange(false)) SendAppState("paused", 0, "", "");
}

bool Install::PauseUnlessStopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(control_mutex_);
  // True after the full wait; false as soon as a stop arrives.
  return !control_cv_.wait_for(lock, pause, [this] { return control_.load() == 2; });
}

bool Install::WaitWhilePaused() {
  // The state is read again under the lock inside the predicate, so a resume or stop between the
  // first check and the wait is not lost. Returns false when the run has been stopped.
  if (control_.load() == 1) {
    ReportPausedOnce();
    std::unique_lock lock(control_mutex_);
    control_cv_.wait(lock, [this] { return control_.load() != 1; });
  }
  return control_.load() != 2;
}

// ---- Component download ---------------------------------------------------------------------------------

bool Install::VerifyOrRemoveArchive(const std::string& archive, const data::Component& component, bool& present) {
  // Returns false only when a present archive fails its MD5 and cannot be removed. `present` is
  // true only for a matching archive; an unreadable entry is left for the download to replace.
  present = false;
  switch (Probe(archive)) {
    case EntryState::kAbsent:
    case EntryState::kUnreadable:  // left alone; the download replaces it
      return true;
    case EntryState::kPresent:
      break;
  }
  const auto md5 = Md5OfFile(archive);
  if (Md5Matches(md5, component.md5)) {
    QLOG("{} already download md5 {}", component.name + ".7z", md5.value_or(""));
    present = true;
    return true;
  }
  if (RemoveFile(archive)) return true;
  // A bad archive that cannot be removed would be used by the install stage.
  QLOG("remove bad archive failed {}", archive);
  UpdateRunResult([&](RunResult& r) {
    r.error_code = static_cast<int32_t>(InstErrorCode::Md5Mismatch);
    // detail_code_0 set to 1 marks the bad file as still on disk. FileSize's -1 passes through the
    // cast unchanged.
    r.detail_code_0 = 1;
    r.detail_code_1 = static_cast<int32_t>(FileSize(archive));
    r.error_message = component.url;
    r.error_message_1 = md5.value_or("");
  });
  return false;
}

bool Install::CheckComponentCache() {
  bool all = true;
  // Every archive is checked, with no early exit, so that every bad archive is removed. An empty
  // list counts as all present.
  for (const auto& c : components_) {
    bool present = false;
    if (!VerifyOrRemoveArchive(ComponentArchivePath(c), c, present) || !present) all = false;
  }
  return all;
}

bool Install::Download() {
  slicedl::Downloader* downloader = GetDownloader();
  // The thread count is set only while the downloader is in state 0. A hardware_concurrency of 0
  // gives one thread.
  if (downloader->state() == 0) {
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    downloader->set_thread_num(hw <= 0 ? 1 : hw);
  }
  GConfig& g = GetGConfig();
  for (const auto& c : components_) {
    // A cancelled run never goes on to the next component.
    if (!WaitWhilePaused()) {
      SetRunError(InstErrorCode::Cancelled);
      return false;
    }
    const std::string archive = ComponentArchivePath(c);
    component_download_start_ = SteadyNowNs();
    ReportInstallerStage(1, true, static_cast<int32_t>(c.type), 0);
    QLOG("start download {}", c.name);
    g.SetCurrentComponent(c.name);
    bool present = false;
    if (!VerifyOrRemoveArchive(archive, c, present)) return false;
    if (present) {
      // A verified archive counts in full toward finished_size_ without being downloaded again.
      NotifyProgress(100, c.size, c.type);
      finished_size_ += c.size;
      continue;
    }
    if (!DoDownload(archive, c)) return false;
    const auto md5 = Md5OfFile(archive);
    // The archive is checked again after the download; a mismatch records whether the file is
    // still there, its size and its MD5.
    if (!Md5Matches(md5, c.md5)) {
      QLOG("compare md5 fail, local md5 {}, expect md5 {}", md5.value_or(""), c.md5);
      const int64_t size = FileSize(archive);
      UpdateRunResult([&](RunResult& r) {
        r.error_code = static_cast<int32_t>(InstErrorCode::Md5Mismatch);
        r.detail_code_0 = Probe(archive) == EntryState::kPresent ? 1 : 0;
        r.detail_code_1 = static_cast<int32_t>(size);
        r.error_message = c.url;
        r.error_message_1 = md5.value_or("");
      });
      return false;
    }
    finished_size_ += c.size;
    ReportInstallerStage(1, false, static_cast<int32_t>(c.type), MsSince(component_download_start_));
    QLOG("download success {}", c.name);
  }
  const std::string total = std::to_string(total_size_.load());
  // The final state passes the total as both the done and the total byte count.
  SendAppState("active", 100, total, total);
  g.SetCurrentComponent("");
  return true;
}

bool Install::DoDownload(const std::string& archive, const data::Component& component) {
  if (!WaitWhilePaused()) {
    SetRunError(InstErrorCode::Cancelled);
    return false;
  }
  // The segmented downloader goes first; any result other than success or cancel falls through to
  // a single WinHTTP download.
  const slicedl::Result r = DownloadWithRetry(archive, component);
  if (r == slicedl::CANCELED) {
    SetRunError(InstErrorCode::Cancelled);
    return false;
  }
  if (r != slicedl::SUCCESSED) {
    UpdateRunResult([r](RunResult& res) {
      res.error_code = static_cast<int32_t>(InstErrorCode::DownloadFailed);
      res.detail_code_0 = static_cast<int32_t>(r);
    });
    QLOG("curl download error, code: {} url: {}", static_cast<int>(r), LogExcerpt(component.url));
    if (r == slicedl::FETCH_FILE_INFO_FAILED) {
      // Why the size could not be learnt. The probe has the request time-outs and ends with a stop.
      const HttpResponse probe = HttpHeadByCurl(component.url);
      UpdateRunResult([&](RunResult& res) {
        res.error_message = component.url;
        res.error_message_1 = std::to_string(probe.error_code);
        res.error_message_2 = std::to_string(probe.http_code);
      });
    }
    // The partial file is removed so that the fallback writes a fresh one.
    if (Probe(archive) == EntryState::kPresent) RemoveFile(archive);
    // The fallback is one more download: it waits while the run is paused, and a stop cancels it.
    if (!WaitWhilePaused()) {
      SetRunError(InstErrorCode::Cancelled);
      return false;
    }
    // The segmented downloader may have given up before it made the download folder; the fallback
    // writes into it all the same.
    platform::CreateFolders(GetGConfig().component_dir);
    const HttpResponse response = HttpGetByWinHttp(component.url, archive, [&](double percent) {
      NotifyProgress(percent, component.size, component.type);
    });
    // Any HTTP code of 400 or above, or any transport error, is a failure.
    if (response.http_code >= 400 || response.error_code != 0) {
      // A transfer ended by the stop is a cancel, not a failed download.
      if (StopRequested()) {
        SetRunError(InstErrorCode::Cancelled);
        return false;
      }
      UpdateRunResult([&](RunResult& res) {
        res.detail_code_1 = response.error_code;
        res.detail_code_2 = response.http_code;
      });
      QLOG("winhttp download error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return false;
    }
    // Clears only error_code and detail_code_0; the messages and other detail codes from the
    // failed attempt stay recorded.
    UpdateRunResult([](RunResult& res) {
      res.error_code = 0;
      res.detail_code_0 = 0;
    });
  }
  // Success also needs WaitForFileLanded to report the archive as landed.
  return WaitForFileLanded({archive});
}

// Makes up to timing_.download_attempts attempts; with none configured it returns CANCELED.
// Success, or a cancel that did not come from a stall restart, ends the loop. A cancel caused by a
// pause that came before the transfer was set up does not use up an attempt. Every other result
// stops the downloader and waits retry_pause, after the last attempt too, and a stop during that
// wait returns CANCELED.
slicedl::Result Install::DownloadWithRetry(const std::string& archive, const data::Component& component) {
  std::atomic<double> bonus{0};
  slicedl::Result last = slicedl::CANCELED;
  slicedl::Downloader* downloader = GetDownloader();
  const uint64_t size = component.size;
  const ComponentType type = component.type;
  for (int attempt = 1; attempt <= timing_.download_attempts; ++attempt) {
    pending_action_.store(0);
    bool restart = false;
    // The attempt was stopped because a pause came before the downloader could take one.
    bool held = false;
    std::shared_future<slicedl::Result> task;
    for (;;) {
      // A paused run starts no attempt, also after a stall restart or a failed attempt.
      if (!WaitWhilePaused()) return slicedl::CANCELED;
      // Under the control lock, so that a stop or a pause either sees this task or is seen before it
      // starts.
      std::unique_lock control_lock(control_mutex_);
      // The lock order is control_mutex_ then downloader_mutex_; Stop and Pause each take only one
      // of them at a time.
      if (control_.load() == 2) return slicedl::CANCELED;
      // Dropping the lock and looping sends the worker into WaitWhilePaused until the resume.
      if (control_.load() == 1) continue;
      std::lock_guard lock(downloader_mutex_);
      download_ended_.store(false);
      task = downloader->start(
          component.url, archive,
          [this](slicedl::Result) {
            // The end of the transfer wakes the worker at once, not at its next look.
            {
              std::lock_guard lock(action_mutex_);
              download_ended_.store(true);
            }
            action_cv_.notify_all();
          },
          [this, downloader, &bonus, size, type](int64_t total, int64_t downloaded) {
            const int32_t st = downloader->state();
            if (st == 1) {
              // The bonus is added to the real percent only while their sum stays at or below 98:
              // 50 plus 3 shows 53, but 96 plus 3 shows 96.
              const double p = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
              const double b = bonus.load();
              NotifyProgress(p + b > 98 ? p : p + b, size, type);
            } else if (st == 2 && control_.load() == 1) {
              ReportPausedOnce();
            }
          },
          [this, &bonus](int64_t speed) { SpeedBasedRetryStrategy(speed, bonus); });
      task_ = task;
      break;
    }
    // The worker waits for the task and carries out what the speed callback asked for: the downloader
    // is never stopped or paused from inside its own callback.
    while (task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      {
        std::unique_lock lock(action_mutex_);
        // The worker wakes every 100 ms at most, and sooner for a requested action, the transfer's
        // end, or a pause while the downloader is in state 1.
        action_cv_.wait_for(lock, std::chrono::milliseconds(100), [this, downloader] {
          return pending_action_.load() != 0 || download_ended_.load() ||
                 (control_.load() == 1 && downloader->state() == 1);
        });
      }
      // The downloader takes a pause only once its transfer is set up; before that (while it asks
      // for the file's size) the attempt is stopped instead, and started again after the resume.
      if (control_.load() == 1 && downloader->state() == 1) {
        downloader->pause();
        // A state still at 1 after the pause call means the downloader did not take the pause, so
        // the attempt is stopped and marked held.
        if (downloader->state() == 1) {
          QLOG("pause before the transfer is set up, holding the download");
          held = true;
          downloader->stop();
        }
      }
      const auto action = static_cast<PendingAction>(pending_action_.exchange(0));
      if (action == PendingAction::kRestart) {
        QLOG("restart downloader");
        restart = true;
        downloader->stop();
      } else if (action == PendingAction::kResume) {
        // After the stall pause the download is resumed only if the user has not paused in the
        // meantime, so the stall handling never overrides a user pause.
        if (downloader->state() == 1) downloader->pause();
        std::this_thread::sleep_for(timing_.stall_resume_pause);
        if (downloader->state() == 2 && control_.load() != 1) downloader->resume();
      }
      // The run's result follows its result callback at once.
      if (download_ended_.load()) task.wait();
    }
    last = task.get();
    QLOG("download {} times, result {}\n", attempt, static_cast<int>(last));
    if (last == slicedl::CANCELED && held && !StopRequested()) {
      // Not a failed attempt: it starts again once the run is resumed.
      --attempt;
      continue;
    }
    // A restart ends the task through stop(), which counts here as a failed attempt rather than a
    // cancel.
    if (last == slicedl::SUCCESSED || (last == slicedl::CANCELED && !restart)) return last;
    downloader->stop();
    // A stop during the pause between two attempts ends the download.
    if (!PauseUnlessStopped(timing_.retry_pause)) return slicedl::CANCELED;
  }
  return last;
}

bool Install::SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& bonus) {
  // Runs in the speed callback, so it only records a request and wakes the worker; the worker acts
  // on it.
  const StallTracker::Step step = stall_.Next(speed);
  if (step.bump_bonus) {
    double b = bonus.load();
    // A compare-exchange loop adds 1 to the shared bonus even when another thread changes it at
    // the same time.
    while (!bonus.compare_exchange_weak(b, b + 1)) {
    }
  }
  switch (step.action) {
    case StallTracker::Action::kNone:
      return false;
    case StallTracker::Action::kResume:
      QLOG("resume downloader {} times", stall_.resume_count);
      pending_action_.store(static_cast<int32_t>(PendingAction::kResume));
      action_cv_.notify_all();
      return false;
    case StallTracker::Action::kRestart:
      pending_action_.store(static_cast<int32_t>(PendingAction::kRestart));
      action_cv_.notify_all();
      // True only for a restart.
      return true;
  }
  return false;
}

void Install::NotifyProgress(double percent, uint64_t size, ComponentType type) {
  // The state is set to Downloading even when the report itself is skipped.
  state_.store(static_cast<int32_t>(InstallStateCode::Downloading));
  const int64_t now = SteadyNowNs();
  int64_t last = last_progress_ns_.load();
  // The first call only stores the time. After that, one report is sent per 500 ms across all
  // threads, and the compare-exchange lets only one caller send it.
  if (last == 0) {
    last_progress_ns_.compare_exchange_strong(last, now);
    return;
  }
  if (now - last < 500'000'000) return;
  if (!last_progress_ns_.compare_exchange_strong(last, now)) return;  // another thread reported
  // Bytes done are this component's share plus the finished ones. With 300 MB finished, a 200 MB
  // component at 50% and 1000 MB in all, done is 400 MB and the fraction 0.4, so ctrl.percent is
  // 40.
  const double done = percent / 100.0 * static_cast<double>(size) + static_cast<double>(finished_size_.load());
  const uint64_t total = total_size_.load();
  const double fraction = total > 0 ? std::clamp(done / static_cast<double>(total), 0.0, 1.0) : 0.0;
  SendAppState("active", static_cast<float>(fraction), std::to_string(static_cast<uint64_t>(std::max(done, 0.0))),
               std::to_string(total));
  InstallStateCtrl ctrl{static_cast<int32_t>(InstallStateCode::Downloading)};
  ctrl.component_type = static_cast<int32_t>(type);
  ctrl.percent = fraction * 100.0;
  Post(ctrl);
}

// ---- Self-update hand-over --------------------------------------------------------------------------------

void SetSkinArchiveSource(SkinArchiveSource source) {
  // Shares g_window_mutex with the window-position reader.
  std::lock_guard lock(g_window_mutex);
  g_skin_source = std::move(source);
}

void ReleaseDuiResource() {
  SkinArchiveSource source;
  {
    std::lock_guard lock(g_window_mutex);
    source = g_skin_source;
  }
  const auto skin = source ? source() : std::nullopt;
  // No source, no archive or an empty archive skips the images without an error.
  if (!skin || skin->empty()) {
    QLOG("get zip res handle failed");
    return;
  }
  // The skin is a ZIP archive: unpack it once into a scratch folder and copy the four images.
  const std::string scratch = platform::JoinWindowsPath(GetTempSubdir(kTempInstallResources), "skin-release");
  const std::string zip = scratch + ".zip";
  auto host_zip = platform::ToHostPath(zip);
  auto host_scratch = platform::ToHostPath(scratch);
  if (!host_zip || !host_scratch) return;
  std::error_code ec;
  // The scratch folder is cleared first, so that files from an earlier run cannot match an image
  // name.
  fs::remove_all(*host_scratch, ec);
  {
    std::ofstream out(*host_zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(skin->data()), static_cast<std::streamsize>(skin->size()));
  }
  const auto unpacked = platform::ExtractArchive(zip, scratch);
  const std::string sub = GetGConfig().install_config.app_id.value_or("");
  for (const char* name : {"img/app_logo.png", "img/main_app_btn_normal.png", "img/main_app_btn_hover.png",
                           "img/main_app_btn_disable.png"}) {
    std::optional<fs::path> found;
    if (unpacked.ok()) {
      // Each image name walks the whole unpacked tree and compares the relative path, with '/'
      // separators, case-insensitively; when several paths match, the last one found wins. A
      // failed unpack leaves every image missing.
      for (auto it = fs::recursive_directory_iterator(*host_scratch, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (Lower(it->path().lexically_relative(*host_scratch).generic_string()) == Lower(name)) found = it->path();
      }
    }
    if (!found) {
      QLOG("could not find {} in zip res", name);
      continue;
    }
    const std::string target = GetInstallerResPath(sub, name);
    auto host_target = platform::ToHostPath(target);
    if (host_target) fs::create_directories(host_target->parent_path(), ec);
    if (!host_target || !fs::copy_file(*found, *host_target, fs::copy_options::overwrite_existing, ec)) {
      QLOG("release resource failed {}", name);
    } else {
      QLOG("success release {} to {}", name, target);
    }
  }
  // The scratch folder and the zip are removed whatever happened with the images.
  fs::remove_all(*host_scratch, ec);
  fs::remove(*host_zip, ec);
}

void ReleaseResourceForSelfUpdate() {
  // Only runs that have an app to install, and that are not app-specific installs, release the
  // skin images and icon.
  if (!HasAppToInstall() || GetGConfig().app_specific_install) return;
  ReleaseDuiResource();
  const std::string icon = GetInstallerResPath(GetGConfig().install_config.app_id.value_or(""), "app.ico");
  if (!WriteAppIconFile(icon)) QLOG("release icon failed. create file failed");
}

// Copies the downloaded installer into a folder that only this (elevated) process can write, checks the
// copy's MD5 against the policy's validated value, and starts it from there: nothing can replace the
// program between the check and the start.
bool Install::StartNewerInstaller(const std::string& downloaded, const std::string& md5) {
  // The MD5 names the folder, so it is validated first; lowering it makes the same hash always map
  // to the same folder.
  if (!IsValidMd5(md5)) return false;
  const std::string update_root = platform::JoinWindowsPath(
      platform::KnownFolderPath(platform::KnownFolder::kProgramData), "Halvern\\Quenlix");
  const std::string updates = platform::JoinWindowsPath(update_root, "install_update");
  const std::string folder = platform::JoinWindowsPath(updates, Lower(md5));
  const std::string program = platform::JoinWindowsPath(folder, "QuenlixInstaller.exe");
  // The update folders belong to this process alone: a planted folder or link in their place, or one
  // that other users can change, is removed and made afresh before the program is copied in.
  if (const platform::DWORD rc = platform::CreateFolders(update_root); rc != platform::ERROR_SUCCESS) {
    QLOG("create update folder failed, error {}", rc);
    return false;
  }
  // The parent is made private before the per-hash folder inside it.
  for (const std::string& private_folder : {updates, folder}) {
    if (const platform::DWORD rc = platform::CreatePrivateFolder(private_folder); rc != platform::ERROR_SUCCESS) {
      QLOG("update folder {} not made private, error {}", private_folder, rc);
      return false;
    }
  }
  // The copy is capped at kMaxInstallerBytes, synced to disk and given executable mode.
  if (const platform::DWORD rc = platform::CopyFileAtomic(downloaded, program, kMaxInstallerBytes, platform::FileSync::kData,
                                                platform::FileMode::kExecutable);
      rc != platform::ERROR_SUCCESS) {
    QLOG("copy newer installer failed, error {}", rc);
    return false;
  }
  // The check reads the copy that will be started, not the downloaded file.
  if (!Md5Matches(Md5OfFile(program), md5)) {
    QLOG("newer installer does not match its md5");
    return false;
  }
  const GConfig& g = GetGConfig();
  std::map<std::string, std::string> options;
  options["disable-self-update"] = "1";
  std::string source;
  try {
    source = InstallConfigToJson(g.InstallConfigSnapshot());
  } catch (const nlohmann::json::exception& e) {
    QLOG("generate install source failed. {}", e.what());
    source = g.install_json_copy;
  }
  options["from-source"] = source;
  options["use-outer-resource"] = "1";
  // Mode 2 for a silent install, 1 otherwise.
  options["mode"] = IsSilentInstall() ? "2" : "1";
  if (!g.sdk_product.empty()) options["sdk-product"] = g.sdk_product;
  // The window handle and position go to the child only while the front end is alive and has a
  // nonzero window; the reader is copied out under the lock.
  if (auto front = notify_.lock()) {
    if (const NotifyWindowHandle window = front->GetNotifyWindow(); window != 0) {
      WindowPositionReader reader;
      {
        std::lock_guard lock(g_window_mutex);
        reader = g_window_reader;
      }
      if (auto pos = reader ? reader(window) : std::nullopt) {
        options["window-left"] = std::to_string(pos->left);
        options["window-top"] = std::to_string(pos->top);
      }
      options["parent-installer-window-handle"] = std::to_string(window);
    }
  }
  const auto child = StartProcess(program, BuildCommandLine(options));
  if (!child) return false;
  SetChildInstallerPid(child->id());
  return true;
}

std::optional<InstErrorCode> Install::HandleSelfUpdate() {
  GConfig& g = GetGConfig();
  if (g.disable_self_update) {
    QLOG("disable self update.");
    return std::nullopt;
  }
  // No policy, or a policy with need_update 0, lets this installer go on.
  const auto policy = GetInstallerUpdateInfo();
  if (!policy || policy->need_update == 0) {
    QLOG("not need self update");
    return std::nullopt;
  }
  QLOG("need self update");
  SendReport("installer_update_begin", CommonParams());
  const auto file = GetLatestInstaller(policy->download_url, policy->md5);
  if (!file) {
    QLOG("need self update but download installer failed. continue myself");
    // The end report carries 1 when the download failed, 2 when the start failed and 0 when the
    // child started.
    ReportUpdateEnd(1);
    return std::nullopt;
  }
  ReleaseResourceForSelfUpdate();
  const uint64_t channel = g.install_config.channel_id.value_or(0);
  const bool elevated = IsProcessElevated();
  // The single-instance lock is released before the child starts, so that the child can take it.
  ReleaseInstallerMutex(channel, g.install_action, elevated);
  if (!StartNewerInstaller(*file, policy->md5)) {
    QLOG("sub process create failed");
    ReportUpdateEnd(2);
    // True: another installer took the single-instance lock meanwhile.
    if (AcquireInstallerMutex(channel, g.install_action, elevated)) {
      QLOG("too bad! get singleton mutex failed");
      Post({static_cast<int32_t>(InstallStateCode::InstanceLocked)});
      ReportUpdateException(2);
      SetRunError(InstErrorCode::InstanceExists);
      return InstErrorCode::InstanceExists;
    }
    QLOG("continue myself");
    // The lock is held again, so this run goes on as though no update was found.
    ReportUpdateException(1);
    return std::nullopt;
  }
  ReportUpdateEnd(0);
  // A silent install, with the store not partly installed, hands over at once. Otherwise the
  // worker waits child_signal_wait for the child's signal and posts the hand-over itself only when
  // none came. Either way the run ends as HandedOver.
  if (IsSilentInstall() && !IsStorePartiallyInstalled()) {
    Post({static_cast<int32_t>(InstallStateCode::HandedOver)});
  } else if (child_future_.wait_for(timing_.child_signal_wait) != std::future_status::ready) {
    QLOG("wait for 5s. but not get msg from child. try work");
    ReportUpdateException(3);
    Post({static_cast<int32_t>(InstallStateCode::HandedOver)});
  }
  SetRunError(InstErrorCode::HandedOver);
  return InstErrorCode::HandedOver;
}
