/*
 * Implements the engine's shared base: state notifications to the front end, the SDK and the
 * reports, the failure exit, and the install steps that write the registry, extract each component
 * archive and run its setup. The run moves through NotifyStart, NotifyInstallStart,
 * NotifyInstalling once per component, NotifyInstallEnd and NotifyComplete, or leaves early
 * through BadExit, which ends in NotifyError or NotifyCancel. Steps record failures in the shared
 * run result through UpdateRunResult, and BadExit reads the code back from the global
 * configuration. The current state lives in an atomic; final states are stored under state_mutex_
 * and announced on state_cv_ so that WaitUntilFinished can block on them.
 */
#include "impl/install_impl.h"

#include <fmt/format.h>

#include <map>
#include <thread>

#include "common/cmdline_util.h"
#include "common/disk_util.h"
#include "common/hash_util.h"
#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/product/registration.h"
#include "common/registry_util.h"
#include "common/string_util.h"
#include "install_report/install_events.h"
#include "platform/archive.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "tool/app_install_state.h"

namespace {

constexpr const char* kStoreDisplayName = "HalvernPomaro";
// Caps the total bytes one component archive may unpack at 64 GiB (64 << 30); UnzipComponent
// passes it as max_total_bytes.
constexpr uint64_t kMaxUnpackedBytes = 64ull << 30;

// The toast handler is set and read from different threads, so every access goes through this
// mutex.
std::mutex g_toast_mutex;
EngineToastHandler g_toast;

// Copies the handler under the lock and calls it after the lock is released. A handler that sets a
// new handler therefore cannot deadlock, and replacing the handler does not affect a call already
// running. With no handler set, nothing is shown.
void ShowEngineToast(const std::string& first, const std::string& second) {
  EngineToastHandler handler;
  {
    std::lock_guard lock(g_toast_mutex);
    handler = g_toast;
  }
  if (handler) handler(first, second);
}

ReportParams CommonParams() {
  ReportParams params;
  FillInstallCommonParams(params);
  return params;
}

// Truncates toward zero: 2,499,999 ns elapsed gives 2 ms.
int64_t MsSince(int64_t start_ns) { return (SteadyNowNs() - start_ns) / 1'000'000; }

bool Exists(const std::string& windows_path) { return FileExistsW(windows_path); }

// Either separator counts, so "C:\\a/b.exe" gives "b.exe". A path with no separator comes back
// whole, and a trailing separator gives an empty string.
std::string LastPathComponent(const std::string& path) {
  const size_t pos = path.find_last_of("\\/");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives system-clock time in 100 ns units. start_time and duration_time both use this clock, so
// the stored duration is in 100 ns ticks.
int64_t WallNow100ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

void SetEngineToastHandler(EngineToastHandler handler) {
  std::lock_guard lock(g_toast_mutex);
  g_toast = std::move(handler);
}

// Overwrites any code already stored, unlike BadExit, which fills in a code only when none is set.
void SetRunError(InstErrorCode code) {
  UpdateRunResult([code](RunResult& r) { r.error_code = static_cast<int32_t>(code); });
}

// The name becomes both a file name (name.7z) and a folder name. It is refused when empty, "." or
// "..", longer than 200 bytes, when it contains a control byte, a separator or a character Windows
// forbids in file names, when it ends in a dot or space, or when it is a device name. Bytes of
// 0x80 and above pass, so UTF-8 names count by bytes.
bool IsValidComponentName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|') {
      return false;
    }
  }
  return name.back() != '.' && name.back() != ' ' && !IsWindowsDeviceName(name);
}

// A component named "engine" gives "<component_dir>\\engine.7z".
std::string ComponentArchivePath(const data::Component& component) {
  return platform::JoinWindowsPath(GetGConfig().component_dir, component.name + ".7z");
}

// A component is extracted to "<data_dir>\\Component\\<name>", and the folder is wiped before
// every extraction attempt.
std::string ComponentFolder(const data::Component& component) {
  return platform::JoinWindowsPath(platform::JoinWindowsPath(GetGConfig().data_dir, "Component"), component.name);
}

// child_future_ is a shared view of child_promise_, so any number of waiters see the single value
// that OnChildInstallerMsg sets.
InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify)
    : child_future_(child_promise_.get_future().share()), notify_(std::move(notify)) {
  unzip_tool_path_ = platform::JoinWindowsPath(GetTempSubdir(kTempInstallResources), "7za.dll");
}

InstallImpl::~InstallImpl() = default;

void InstallImpl::OnChildInstallerMsg() {
  // call_once makes repeated child messages harmless; a second set_value on the promise would
  // throw.
  std::call_once(child_once_, [this] { child_promise_.set_value(1); });
}

// The caller holds the lock on state_mutex_. The result is true once a final state is stored and
// false if the deadline passes first. The predicate makes spurious wake-ups loop back to waiting.
bool InstallImpl::WaitUntilFinished(std::unique_lock<std::mutex>& lock,
                                    std::chrono::steady_clock::time_point deadline) {
  return state_cv_.wait_until(lock, deadline, [this] { return IsFinalState(state_.load()); });
}

void InstallImpl::Post(const InstallStateCtrl& ctrl) {
  // Once the front end has gone away, its control message is dropped silently.
  if (auto front = notify_.lock()) front->PostInstallCtrl(ctrl);
}

void InstallImpl::SetFinalState(InstallStateCode state) {
  {
    // Storing under the same mutex the waiter holds keeps the store from slipping in between its
    // predicate check and its wait, which would lose the wake-up.
    std::lock_guard lock(state_mutex_);
    state_.store(static_cast<int32_t>(state));
  }
  state_cv_.notify_all();
}

void InstallImpl::SendAppState(const std::string& status, float percent, const std::string& completed,
                               const std::string& total) {
  const GConfig& g = GetGConfig();
  // An unset app id is sent as an empty string, and install_action 1 is passed as the flag.
  NotifyAppInstallState(status, g.install_action == 1, g.sdk_product, g.install_config.app_id.value_or(""), g.rid,
                        percent, completed, total);
}

void InstallImpl::NotifyStart() {
  QLOG("NotifyStart");
  state_.store(static_cast<int32_t>(InstallStateCode::Start));
  GConfig& g = GetGConfig();
  // This start time is the base that NotifyComplete and BadExit subtract to store duration_time.
  g.start_time.store(WallNow100ns());
  if (g.show_install_tips) {
    ShowEngineToast(fmt::format("{}开始下载", kStoreDisplayName),
                    fmt::format("{}将为您在电脑上启动手机软件，请稍候", kStoreDisplayName));
  }
  Post({static_cast<int32_t>(InstallStateCode::Start)});
}

void InstallImpl::NotifyInstallStart() {
  QLOG("NotifyInstallStart");
  // This is the base for the stage time that NotifyInstallEnd reports in milliseconds.
  install_stage_start_ = SteadyNowNs();
  state_.store(static_cast<int32_t>(InstallStateCode::BeginInstall));
  SendAppState("BeginInstall", 0, "", "");
  SendReport("installer_install_start", CommonParams());
  Post({static_cast<int32_t>(InstallStateCode::BeginInstall)});
}

void InstallImpl::NotifyInstalling(size_t index, ComponentType type) {
  QLOG("NotifyInstalling");
  state_.store(static_cast<int32_t>(InstallStateCode::Installing));
  const size_t n = components_.size();
  SendAppState("Installing", 0, std::to_string(index), std::to_string(n));
  if (type == ComponentType::Virtualization) SendReport("engine_install", CommonParams());
  InstallStateCtrl ctrl{static_cast<int32_t>(InstallStateCode::Installing)};
  ctrl.component_type = static_cast<int32_t>(type);
  // The index is zero-based, so it is shifted by one: index 1 of 4 components gives 50.0. An empty
  // list reports 100.
  ctrl.percent = n == 0 ? 100.0 : static_cast<double>(index + 1) / static_cast<double>(n) * 100.0;
  ctrl.component_count = n;
  Post(ctrl);
}

void InstallImpl::NotifyInstallEnd() {
  QLOG("NotifyInstallEnd");
  state_.store(static_cast<int32_t>(InstallStateCode::Installed));
  SendAppState("Installed", 0, "", "");
  ReportInstallComplete(MsSince(install_stage_start_));
  Post({static_cast<int32_t>(InstallStateCode::Installed)});
}

void InstallImpl::NotifyComplete() {
  QLOG("NotifyComplete");
  GConfig& g = GetGConfig();
  g.duration_time.store(WallNow100ns() - g.start_time.load());
  SetFinalState(InstallStateCode::Complete);
  Post({static_cast<int32_t>(InstallStateCode::Complete)});
}

void InstallImpl::NotifyError() {
  QLOG("NotifyError");
  const int32_t before = state_.load();
  SetFinalState(InstallStateCode::Error);
  // Reads the state from before the error was stored: codes below 5 send "error" and the rest send
  // "InstallError".
  SendAppState(before < 5 ? "error" : "InstallError", 0, "", "");
  ReportStageFailed(before);
  Post({static_cast<int32_t>(InstallStateCode::Error)});
}

void InstallImpl::NotifyCancel() {
  QLOG("NotifyCancel");
  const int32_t before = state_.load();
  SetFinalState(InstallStateCode::Cancelled);
  SendAppState("removed", 0, "", "");
  ReportStageCancelled(before);
  Post({static_cast<int32_t>(InstallStateCode::Cancelled)});
}

InstErrorCode InstallImpl::BadExit(const std::string& message) {
  QLOG("{}", message);
  GConfig& g = GetGConfig();
  // A failed stage ends with a failure code: a step that failed without storing one leaves 0, which
  // would read as success.
  UpdateRunResult([](RunResult& r) {
    if (r.error_code == 0) r.error_code = static_cast<int32_t>(InstErrorCode::RequestFailed);
  });
  // The data-module key is removed from both hives, unless the store is found partly installed.
  if (!IsStorePartiallyInstalled()) {
    const std::string key = MultiInst::Instance().GetRegistryKey(kModuleData);
    DeleteRegistryKeyTree(platform::HKEY_LOCAL_MACHINE, key);
    DeleteRegistryKeyTree(platform::HKEY_CURRENT_USER, key);
  }
  g.duration_time.store(WallNow100ns() - g.start_time.load());
  const int32_t code = g.error_code();
  // A stored Cancelled code ends the run as a cancel; any other code ends it as an error. The same
  // code is returned to the caller.
  if (code == static_cast<int32_t>(InstErrorCode::Cancelled)) {
    NotifyCancel();
  } else {
    NotifyError();
  }
  return static_cast<InstErrorCode>(code);
}

// ---- Install steps -------------------------------------------------------------------------------------

bool SetPreRegistry() {
  // Each write runs only when the one before it succeeded. The first failure stops the chain and
  // records RegistryFailed.
  const GConfig& g = GetGConfig();
  auto& mi = MultiInst::Instance();
  bool ok = mi.SetInstallPath(g.install_dir);
  if (ok) ok = WriteRegistryStringOrLog(platform::HKEY_LOCAL_MACHINE, mi.GetRegistryKey(kModuleData), "QuenlixData", g.data_dir);
  if (ok) ok = WriteRegistryQwordOrLog(platform::HKEY_CURRENT_USER, mi.GetRegistryKey(kModuleApplication), "BrandCode", 0);
  if (!ok) SetRunError(InstErrorCode::RegistryFailed);
  return ok;
}

bool InstallImpl::ReleaseUnzipTool() {
  // Extraction runs Debian's 7-Zip program; there is no library to write. The step makes sure the
  // program is there, which is what the written library stood for.
  if (auto missing = platform::ArchiveToolProblem()) {
    // The missing path is logged and stored as the message, with file-not-found as the detail
    // code.
    QLOG("ReleaseRC false, file path: {}, native code: {}", *missing, platform::kErrorFileNotFound);
    UpdateRunResult([&](RunResult& r) {
      r.error_code = static_cast<int32_t>(InstErrorCode::ReleaseUnzipToolFailed);
      r.detail_code_0 = static_cast<int32_t>(platform::kErrorFileNotFound);
      r.error_message = *missing;
    });
    return false;
  }
  return true;
}

bool InstallImpl::InstallComps() {
  GConfig& g = GetGConfig();
  // Components are installed strictly in list order, and the first failure returns at once. The
  // failing component's name stays set as the current one; it is cleared only after every
  // component succeeds.
  for (size_t i = 0; i < components_.size(); ++i) {
    const data::Component& c = components_[i];
    const std::string folder = ComponentFolder(c);
    g.SetCurrentComponent(c.name);
    component_install_start_ = SteadyNowNs();
    // Stage 3 is reported twice per component: at the start with true and a zero time, and at the
    // end with false and the elapsed milliseconds.
    ReportInstallerStage(3, true, static_cast<int32_t>(c.type), 0);
    NotifyInstalling(i, c.type);
    QLOG("start install {}", c.name);
    if (!UnzipComponent(c, folder)) {
      if (c.type == ComponentType::Virtualization) ReportEngineInstallFailed("extract error");
      return false;
    }
    QLOG("extract file success");
    if (!CheckComponentFiles(*this, c, folder)) return false;
    if (!ExecuteSetup(c, folder)) {
      if (c.type == ComponentType::Virtualization) ReportEngineInstallFailed("execute setup error");
      return false;
    }
    QLOG("execute setup success");
    if (c.type == ComponentType::Virtualization) SendReport("engine_installed", CommonParams());
    ReportInstallerStage(3, false, static_cast<int32_t>(c.type), MsSince(component_install_start_));
    // With install_ui 1 the archive is deleted after a successful setup. Removal errors are
    // ignored, and a path with no host form is skipped.
    if (g.install_ui == 1) {
      std::error_code ec;
      if (auto host = platform::ToHostPath(ComponentArchivePath(c))) std::filesystem::remove(*host, ec);
    }
    QLOG("install success {}", c.name);
  }
  g.SetCurrentComponent("");
  return true;
}

bool InstallImpl::UnzipComponent(const data::Component& component, const std::string& folder) {
  const std::string archive = ComponentArchivePath(component);
  // The archive is what the service announced, checked now, just before it is used: an archive left in
  // the download folder by an earlier run or another program is not trusted as it is.
  const auto md5 = Md5OfFile(archive);
  if (!Md5Matches(md5, component.md5)) {
    QLOG("compare md5 fail, local md5 {}, expect md5 {}", md5.value_or(""), component.md5);
    UpdateRunResult([&](RunResult& r) {
      r.error_code = static_cast<int32_t>(InstErrorCode::Md5Mismatch);
      // The detail is 1 when the archive exists but hashes wrongly and 0 when it is missing, which
      // tells a damaged download from an absent one.
      r.detail_code_0 = Exists(archive) ? 1 : 0;
      r.error_message = component.url;
      r.error_message_1 = md5.value_or("");
    });
    return false;
  }
  const auto host_folder = platform::ToHostPath(folder);
  // Up to 3 attempts. Each attempt first wipes the target folder, retrying the removal up to 10
  // times until it reports no error, so files from a failed attempt do not mix with the new ones.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (host_folder) {
      std::error_code ec;
      for (int i = 0; i < 10; ++i) {
        std::filesystem::remove_all(*host_folder, ec);
        if (!ec) break;
      }
    }
    platform::ExtractOptions options;
    // An archive may not write more than the disk holds, nor more than any component of the product.
    options.max_total_bytes = kMaxUnpackedBytes;
    // Components are 7z archives: one of another format under a component's name is a damaged one.
    options.format = platform::ArchiveFormat::k7z;
    const auto r = platform::ExtractArchive(archive, folder, options);
    if (r.ok()) {
      // Success clears an UnzipFailed left by an earlier attempt but leaves any other stored code
      // alone.
      UpdateRunResult([](RunResult& res) {
        if (res.error_code == static_cast<int32_t>(InstErrorCode::UnzipFailed)) {
          res.error_code = 0;
          res.detail_code_0 = 0;
        }
      });
      return true;
    }
    UpdateRunResult([&](RunResult& res) {
      res.error_code = static_cast<int32_t>(InstErrorCode::UnzipFailed);
      res.detail_code_0 = r.code();
      res.error_message = r.message;
    });
    QLOG("extract file fail, error code: {}, error message: {}", r.code(), r.message);
    // A refused archive stays refused: its entries do not change between attempts.
    if (r.error == platform::ArchiveError::kUnsafeEntry || r.error == platform::ArchiveError::kTooLarge ||
        r.error == platform::ArchiveError::kNoSpace) {
      break;
    }
  }
  return false;
}

bool CheckComponentFiles(InstallImpl& engine, const data::Component& component, const std::string& folder) {
  // Only the store client waits for its launcher, uninstaller and icon to appear; other component
  // types pass at once.
  if (component.type != ComponentType::StoreClient) return true;
  return engine.WaitForFileLanded({platform::JoinWindowsPath(folder, "QuenlixLauncher.exe"),
                                   platform::JoinWindowsPath(folder, "Uninstall.exe"),
                                   folder + "\\resources/icon/apk.ico"});
}

bool InstallImpl::ExecuteSetup(const data::Component& component, const std::string& folder) {
  const GConfig& g = GetGConfig();
  std::map<std::string, std::string> options{
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  // An unset auto-start preference counts as on. Only an explicit 0 adds no-create-service, and it
  // is added with an empty value.
  if (g.auto_start_market().value_or(1) == 0) options["no-create-service"] = "";
  if (component.type == ComponentType::StoreClient && (g.ctrl_flags & kCtrlRelateEngine)) {
    options["install-engine"] = "1";
  }
  const std::string params = BuildCommandLine(options);
  const std::string setup = platform::JoinWindowsPath(folder, "Setup.exe");
  // Waits for Setup.exe with no time limit. Exit code 0 is success, and any other exit code is
  // stored as the detail.
  const uint32_t code = ShellExecuteAndWait(setup, params, true, "", platform::kSwShowNormal, kInfiniteWait);
  if (code == 0) return true;
  UpdateRunResult([&](RunResult& r) {
    r.error_code = static_cast<int32_t>(InstErrorCode::ExecuteSetupFailed);
    r.detail_code_0 = static_cast<int32_t>(code);
  });
  QLOG("execute setup fail, code: {}", code);
  return false;
}

bool InstallImpl::WaitForFileLanded(const std::vector<std::string>& paths) {
  auto all_exist = [&] {
    for (const auto& p : paths) {
      if (!Exists(p)) return false;
    }
    return true;
  };
  // With file_checks at 3, the files are checked up to four times with three pauses, because one
  // more check follows the loop. A count of 0 leaves only that final check.
  for (int i = 0; i < timing_.file_checks; ++i) {
    if (all_exist()) return true;
    std::this_thread::sleep_for(timing_.file_check_pause);
  }
  if (all_exist()) return true;
  // Only the first missing file is recorded, by its last path component.
  for (const auto& p : paths) {
    if (Exists(p)) continue;
    UpdateRunResult([&](RunResult& r) {
      r.error_code = static_cast<int32_t>(InstErrorCode::FileMissing);
      r.error_message = LastPathComponent(p);
    });
    QLOG("file not found, {}", p);
    break;
  }
  return false;
}

bool SetPostRegistry(const std::vector<data::Component>& components, const EngineTiming& timing) {
  const GConfig& g = GetGConfig();
  const int32_t configured = g.install_config.client_type.value_or(-1);
  // With no configured client type, the type is 0 when both the virtualization and Android
  // subsystem components are in the list, and 1 otherwise. A configured type is written only when
  // no client type is stored yet.
  if (configured == -1) {
    bool has_vm = false;
    bool has_android = false;
    for (const auto& c : components) {
      has_vm |= c.type == ComponentType::Virtualization;
      has_android |= c.type == ComponentType::AndroidSubsystem;
    }
    SetClientType(has_vm && has_android ? 0 : 1);
  } else if (GetClientType() == -1) {
    SetClientType(configured);
  }
  MultiInst::Instance().SetExperimentId(GetExperimentId());
  const std::string version = g.install_config.quenlix_main_version.value_or("");
  // The refused writes of the last attempt are logged once, whether the version then read back or not.
  std::vector<RegistryWriteFailure> failed;
  // Write attempts and the pause between them come from the engine timing. The run fails with
  // RegistryFailed only when every attempt fails.
  const bool ok = RetryUntil([&] { return MultiInst::Instance().SetMainVersion(version, &failed); },
                             timing.version_write_attempts, timing.version_write_pause_ms);
  for (const auto& f : failed) LogRegistryWriteFailure(f);
  if (!ok) SetRunError(InstErrorCode::RegistryFailed);
  return ok;
}

void SetUninstallEntry() {
  const GConfig& g = GetGConfig();
  // An unset main version is written as an empty string; the relate-engine control flag is passed
  // as a boolean.
  WriteUninstallEntryAndProtocol(g.install_config.quenlix_main_version.value_or(""),
                                 (g.ctrl_flags & kCtrlRelateEngine) != 0);
}

void SetAutoStartSwitch() {
  // Unset counts as on. The registry value is 1 or 0, and a failed write is only logged, so the
  // step never fails the run.
  const bool on = GetGConfig().auto_start_market().value_or(1) != 0;
  WriteRegistryQwordOrLog(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().GetStoreSettingsKey(),
                          "QuenlixAutoStartSwitch", on ? 1 : 0);
  SetAppStoreAutoStartSwitch(on);
}
