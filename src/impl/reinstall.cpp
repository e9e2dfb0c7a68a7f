#include "impl/reinstall.h"

#include <filesystem>
#include <future>
#include <system_error>

#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/product/registration.h"
#include "impl/shortcuts.h"
#include "ipc/ipc_manager.h"
#include "ipc/ipc_query.h"
#include "platform/file.h"
#include "platform/os_version.h"
#include "platform/prefix.h"

namespace {
constexpr int32_t kClientStore = 10001;
constexpr int32_t kClientAiAssistant = 10015;
constexpr int32_t kMsgStoreWake = 10011;
constexpr int32_t kQueryAiAssistantRepair = 70001;
constexpr uint64_t kAiAssistantQueryTimeoutMs = 2000;
constexpr int kShowHidden = 0;

std::string ApplicationVersionDir() {
  return MultiInst::Instance().GetModuleVersionDir(kModuleApplication, true);
}
}  // namespace

RepairOptions RepairOptionsFromConfig() {
  const InstallConfig& c = GetGConfig().install_config;
  RepairOptions o;
  o.create_desktop_link = c.create_desktop_link.value_or(0) == 1;
  o.create_start_menu_link = c.create_start_menu_link.value_or(0) == 1;
  const int32_t pullup = c.pullup_type.value_or(0);
  o.show_main_window = pullup == 1;
  o.show_tray = pullup != 3;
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

bool RestoreStoreUiDll(int attempts, int pause_ms) {
  const auto library = platform::ToHostPath(GetStoreUiDllPath());
  const auto backup = platform::ToHostPath(StoreUiBackupPath());
  if (!library) return false;
  const bool restored = RetryUntil(
      [&] {
        std::error_code ec;
        if (!backup || !std::filesystem::is_regular_file(*backup, ec)) return false;
        std::filesystem::create_directories(library->parent_path(), ec);
        return std::filesystem::copy_file(*backup, *library, std::filesystem::copy_options::overwrite_existing, ec);
      },
      attempts, pause_ms);
  if (restored) return true;
  // No usable backup: an empty library keeps the next start from choosing the repair again, but the
  // store has no UI library, so this run did not repair it.
  std::error_code ec;
  std::filesystem::create_directories(library->parent_path(), ec);
  const auto written = platform::WriteFileAtomic(GetStoreUiDllPath(), "", platform::FileSync::kNone);
  QLOG("store ui library has no backup; placeholder written: {}", written == 0);
  return false;
}

}  // namespace store_ui::support

bool RegisterContextMenu() {
  const platform::NtVersion v = platform::GetNtVersionNumbers();
  const uint32_t build = v.build & 0xFFFF;
  const std::string folder = ApplicationVersionDir();
  bool result = true;
  if (v.major == 10 && build >= 22000) {
    const std::string installer =
        platform::JoinWindowsPath(platform::JoinWindowsPath(folder, "win11_context_menu"), "ZEzazUdariduRavaZov.exe");
    result = ShellExecuteAndWait(installer, "/i", true, "", kShowHidden, kContextMenuWaitMs) == 0 && result;
  }
  if (v.major > 9 || (v.major == 6 && v.minor == 4)) {
    // regsvr32 by its full path: a bare name would be searched for, and could find a planted program.
    const std::string regsvr32 =
        platform::JoinWindowsPath(platform::KnownFolderPath(platform::KnownFolder::kSystem), "regsvr32.exe");
    const std::string extension = platform::JoinWindowsPath(folder, "context_menu_ext.dll");
    result = ShellExecuteAndWait(regsvr32, "/s \"" + extension + "\"", true, "", kShowHidden, kContextMenuWaitMs) == 0 &&
             result;
  }
  const std::string ai_extension = platform::JoinWindowsPath(folder, "QuenlixAiAssistantContextMenu.dll");
  const auto ai_host = platform::ToHostPath(ai_extension);
  std::error_code ec;
  if (ai_host && std::filesystem::exists(*ai_host, ec)) RunRegsvr32(ai_extension);
  return result;
}

bool RepairInstallation(const std::string& main_version, const RepairOptions& options) {
  if (!store_ui::support::RestoreStoreUiDll()) return false;
  if (options.create_desktop_link) CreateDesktopShortcutAndMark();
  if (options.create_start_menu_link) CreateStoreShortcut(&CreateStartMenuShortcut, 4);
  RegisterApkAssociation();
  RegisterContextMenu();
  WriteUninstallEntryAndProtocol(main_version, false);
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(
      kClientStore, kMsgStoreWake, StoreWakeMessage(options), /*handle_self_ipc=*/true));
  ipc::Send(packet, true);
  auto answer = std::async(std::launch::async, [] {
    return ipc::IpcQuerier::DoQuery(kClientAiAssistant, static_cast<ipc::QueryId>(kQueryAiAssistantRepair),
                                    nlohmann::json(), kAiAssistantQueryTimeoutMs);
  });
  answer.wait();
  return true;
}

InstErrorCode Reinstall::Main() {
  NotifyStart();
  NotifyInstallStart();
  const RepairOptions options = RepairOptionsFromConfig();
  const std::string version = GetGConfig().install_config.quenlix_main_version.value_or("1.0.0.0");
  if (RepairInstallation(version, options)) {
    NotifyInstallEnd();
    NotifyComplete();
    return InstErrorCode::Success;
  }
  return BadExit("switch to normal mode fail");
}

std::shared_ptr<InstallImpl> MakeRepairEngine(std::weak_ptr<IInstallNotify> notify) {
  return std::make_shared<Reinstall>(std::move(notify));
}
