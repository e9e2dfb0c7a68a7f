#include "impl/reinstall.h"

#include <filesystem>
#include <system_error>

#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/product/registration.h"
#include "impl/shortcuts.h"
#include "ipc/ipc_manager.h"
#include "ipc/ipc_query.h"
#include "platform/command_line_rules.h"
#include "platform/file.h"
#include "platform/os_version.h"
#include "platform/prefix.h"
#include "platform/process_start.h"

namespace {

constexpr int32_t kClientStore = 10001;
constexpr int32_t kClientAiAssistant = 10015;
constexpr int32_t kMsgStoreWake = 10011;
constexpr int32_t kQueryAiAssistantRepair = 70001;
constexpr uint64_t kAiAssistantQueryTimeoutMs = 2000;
constexpr int32_t kPullupShowMainWindow = 1;
constexpr int32_t kPullupNoTray = 3;
// Windows 11 is Windows 10.0 from build 22000 on; 6.4 was the version of Windows 10's previews.
constexpr uint32_t kWindows11FirstBuild = 22000;
// How long an ended registration program is given to be reaped.
constexpr std::chrono::seconds kReapWait{10};
constexpr platform::DWORD kOk = static_cast<platform::DWORD>(platform::ERROR_SUCCESS);
// The backup is copied through memory. The UI library is some tens of megabytes; a file far beyond that
// at the backup's name is no backup.
constexpr uint64_t kMaxBackupBytes = 512ull * 1024 * 1024;

std::string ApplicationVersionDir() {
  return MultiInst::Instance().GetModuleVersionDir(kModuleApplication, true);
}

bool FileExists(const std::string& path) {
  const auto host = platform::ToHostPath(path);
  std::error_code ec;
  return host && std::filesystem::exists(*host, ec);
}

// Starts a registration program by its full path (never searched for) and waits for it until `wait`
// has passed; one that overstays is ended. Its exit code, kStillActive when it was ended, or the
// start's Windows error.
uint32_t RunRegistrationProgram(const std::string& program, const std::string& arguments,
                                std::chrono::milliseconds wait) {
  platform::StartResult started =
      platform::StartProgram(program, platform::QuoteCommandLineArg(program) + " " + arguments);
  if (started.error != platform::kErrorSuccess) {
    QLOG("start of {} failed: {}", program, started.error);
    return started.error;
  }
  if (started.process.Wait(wait) == platform::kWaitObject0) {
    return started.process.ExitCode().value_or(platform::kStillActive);
  }
  QLOG("{} still runs after {} ms, ending it", program, wait.count());
  started.process.Terminate(platform::kStillActive);
  started.process.Wait(kReapWait);
  return platform::kStillActive;
}

std::string Regsvr32Path() {
  return platform::JoinWindowsPath(platform::KnownFolderPath(platform::KnownFolder::kSystem), "regsvr32.exe");
}

}  // namespace

RepairOptions RepairOptionsFromConfig() {
  const GConfig& g = GetGConfig();
  const InstallConfig& c = g.install_config;
  RepairOptions o;
  o.create_desktop_link = g.create_desktop_link().value_or(0) == 1;
  o.create_start_menu_link = g.create_start_menu_link().value_or(0) == 1;
  const int32_t pullup = c.pullup_type.value_or(0);
  o.show_main_window = pullup == kPullupShowMainWindow;
  o.show_tray = pullup != kPullupNoTray;
  return o;
}

nlohmann::json StoreWakeMessage(const RepairOptions& options) {
  nlohmann::json j = nlohmann::json::object();
  if (options.show_tray) j["show_tray"] = *options.show_tray;
  if (options.show_main_window) j["show_main_window"] = *options.show_main_window;
  return j;
}

namespace store_ui::support {

std::string StoreUiBackupPath() {
  return platform::JoinWindowsPath(MultiInst::Instance().GetModuleDir(kModuleApplication, false), "quenlix.bak");
}

bool RestoreStoreUiDll(const RepairTiming& timing) {
  const std::string library = GetStoreUiDllPath();
  const std::string backup = StoreUiBackupPath();
  platform::DWORD last_error = kOk;
  std::string why;
  const bool restored = RetryUntil(
      [&] {
        std::string bytes;
        why.clear();
        last_error = platform::ReadTrustedFile(backup, &bytes, kMaxBackupBytes, &why);
        if (last_error != kOk) return false;
        if (bytes.empty()) {
          // An empty file is no library: it is no backup either, as if there were none.
          last_error = static_cast<platform::DWORD>(platform::ERROR_FILE_NOT_FOUND);
          why = "it is empty";
          return false;
        }
        const std::string folder = library.substr(0, library.rfind('\\'));
        last_error = platform::CreateFolders(folder);
        if (last_error != kOk) return false;
        last_error = platform::WriteFileAtomic(library, bytes, platform::FileSync::kData, platform::FileMode::kExecutable);
        return last_error == kOk;
      },
      timing.restore_attempts, timing.restore_pause_ms);
  if (!restored) QLOG("store ui library not restored from {}: {}{}", backup, last_error, why.empty() ? "" : ", " + why);
  return restored;
}

}  // namespace store_ui::support

bool RegisterContextMenu(std::chrono::milliseconds wait) {
  const platform::NtVersion v = platform::GetNtVersionNumbers();
  const uint32_t build = v.build & 0xFFFF;
  const std::string folder = ApplicationVersionDir();
  bool result = true;
  if (v.major == 10 && build >= kWindows11FirstBuild) {
    const std::string installer =
        platform::JoinWindowsPath(platform::JoinWindowsPath(folder, "win11_context_menu"), "ZEzazUdariduRavaZov.exe");
    result = RunRegistrationProgram(installer, "/i", wait) == 0;
  }
  if (v.major > 9 || (v.major == 6 && v.minor == 4)) {
    const std::string extension = platform::JoinWindowsPath(folder, "context_menu_ext.dll");
    const bool registered =
        RunRegistrationProgram(Regsvr32Path(), "/s " + platform::QuoteCommandLineArg(extension), wait) == 0;
    result = registered && result;
  }
  const std::string ai_extension = platform::JoinWindowsPath(folder, "QuenlixAiAssistantContextMenu.dll");
  if (FileExists(ai_extension)) {
    RunRegistrationProgram(Regsvr32Path(), "/s " + platform::QuoteCommandLineArg(ai_extension), wait);
  }
  return result;
}

bool RepairInstallation(const std::string& main_version, const RepairOptions& options, const RepairTiming& timing) {
  if (!store_ui::support::RestoreStoreUiDll(timing)) return false;
  if (options.create_desktop_link) CreateDesktopShortcutAndMark();
  if (options.create_start_menu_link) CreateStoreShortcut(&CreateStartMenuShortcut, kFromStartMenu);
  RegisterApkAssociation();
  RegisterContextMenu(timing.registration_wait);
  WriteUninstallEntryAndProtocol(main_version, false);
  auto packet = std::make_shared<ipc::IpcPacket>(
      ipc::MakeSelfPacket(kClientStore, kMsgStoreWake, StoreWakeMessage(options), /*handle_self_ipc=*/true));
  ipc::Send(packet, true);
  // The assistant's answer is not used; the repair only waits for the query to end (its time-out bounds it).
  ipc::IpcQuerier::Query(kClientAiAssistant, static_cast<ipc::QueryId>(kQueryAiAssistantRepair), nlohmann::json(),
                         kAiAssistantQueryTimeoutMs)
      .wait();
  return true;
}

InstErrorCode Reinstall::Main() {
  NotifyStart();
  NotifyInstallStart();
  const RepairOptions options = RepairOptionsFromConfig();
  const std::string version = GetGConfig().install_config.quenlix_main_version.value_or(kPlaceholderVersion);
  if (RepairInstallation(version, options, repair_timing_)) {
    NotifyInstallEnd();
    NotifyComplete();
    return InstErrorCode::Success;
  }
  // The store cannot start without its UI library: the run failed, whatever else it could have done.
  SetRunError(InstErrorCode::FileMissing);
  return BadExit("switch to normal mode fail");
}

std::shared_ptr<InstallImpl> MakeRepairEngine(std::weak_ptr<IInstallNotify> notify) {
  return std::make_shared<Reinstall>(std::move(notify));
}
