// The installer window's handlers of state records: the engine's `InstallStateCtrl` and the store's
// `InstallerAppInstallState` become the installing card's text and progress, the close button's
// installing lock, the failure texts and boxes, the completion or the stop routine.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "common/log/install_logger.h"
#include "common/product/store_settings.h"
#include "config/global_config.h"
#include "install_report/install_events.h"
#include "tool/installer_state.h"
#include "tool/pmo_recall.h"
#include "wrapper/install_window.h"
#include "wrapper/message_box.h"

namespace {

// Colour of the installing label's text after a failure.
constexpr uint32_t kFailureTextColor = 0xFFFF0055;
constexpr char kSdkEndMark[] = "pcpmo.sdk.mark";

// Example: 37.5 with "X" gives "37.50% 正在下载X，请稍候...".
std::string DownloadingText(double percent, const std::string& name) {
  return fmt::format("{:.2f}% 正在下载{}，请稍候...", percent, name);
}

// The store's progress: a number from 0 to 1. Anything else (not a number, infinite, out of range)
// is held to that range, so the bar and the text never show more than 100 % or less than 0.
double ReadStoreProgress(const std::string& text) {
  // Examples: "0.42" gives 0.42, "0.5x" gives 0.5 (trailing text is ignored), "1.7" gives 1.0,
  // "-0.3" gives 0.0, and "" or "abc" give 0.0.
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(value)) return 0.0;
  return std::clamp(value, 0.0, 1.0);
}

}  // namespace

// The engine's download fills the bar from 0 up to progress_scale × 100, and the store's app
// download fills the rest. A record without a component type is named as type 1.
void InstallWindow::OnInstallCtrl(const InstallStateCtrl& ctrl) {
  const GConfig& g = GetGConfig();
  const std::string component = ComponentDisplayName(ctrl.component_type.value_or(1));
  switch (static_cast<InstallStateCode>(ctrl.state)) {
    case InstallStateCode::Downloading: {
      double percent = ctrl.percent.value_or(0.0);
      if (!std::isfinite(percent)) percent = 0.0;
      // Example: 50 % with a progress_scale of 0.6 gives 30, so the text shows "30.00%" and the
      // bar 30. NaN gives 0, and 150 is capped at 100 × scale.
      const double value = std::clamp(percent, 0.0, 100.0) * progress_scale;
      if (installing_precent_label) installing_precent_label->SetText(DownloadingText(value, component));
      if (installing_progress) installing_progress->SetValue(static_cast<int>(value));
      break;
    }
    case InstallStateCode::BeginInstall:
      SetInstalling(true);
      break;
    case InstallStateCode::Installing: {
      if (installing_precent_label) {
        installing_precent_label->SetText(fmt::format("正在{}{}，请稍候...", action_word, component));
      }
      QLOG("set progress {} {} {}", ctrl.state, progress_scale, progress_scale * 100);
      // The bar is held at the end of the engine's share: a scale of 0.6 gives 60.
      if (installing_progress) installing_progress->SetValue(static_cast<int>(progress_scale * 100));
      break;
    }
    case InstallStateCode::Installed:
      SetInstalling(false);
      break;
    case InstallStateCode::Complete:
      // The installing lock is released before InstallComplete, which either finishes or hands the
      // app over to the store.
      SetInstalling(false);
      InstallComplete();
      break;
    case InstallStateCode::EnvCheckDone:
    case InstallStateCode::EnvCheckCancelled:
    case InstallStateCode::EnvCheckTimeout:
    case InstallStateCode::EnvCheckFailed:
      OnCheckEnvironmentResult(ctrl);
      break;
    case InstallStateCode::InstanceLocked: {
      const bool keelbox = g.sdk_product == "Keelbox";
      // Passes a 0 parent handle and "none_card" as the card. The wording depends on whether
      // sdk_product is "Keelbox", and the run is then stopped.
      ShowTinyMessageBox(0, "existing_install_card", "none_card", keelbox ? "提示" : "下载提示",
                         keelbox ? "检测到Pomaro引擎已在运行中，请稍候" : "检测到有另一安装进程运行中。",
                         DefaultSupportGroupInfo().link, "确认", "");
      StopInstallOnce();
      break;
    }
    case InstallStateCode::HandedOver:
      StopInstallOnce();
      break;
    case InstallStateCode::Error:
    case InstallStateCode::Cancelled:
      OnInstallFailed();
      break;
    default:
      break;
  }
}

// When install_ui is not 1, error codes 1, 2 and 6 get the network wording. The error event is
// always reported. The box, the uninstall and the stop happen only with kCtrlUninstallOnFailure;
// otherwise the window stays open showing the failure text.
void InstallWindow::OnInstallFailed() {
  const GConfig& g = GetGConfig();
  SetInstalling(false);
  if (installing_precent_label) {
    std::string text;
    if (g.install_ui == 1) {
      text = "安装失败，请重新尝试下载";
    } else {
      const int32_t code = g.error_code();
      text = (code == 1 || code == 2 || code == 6) ? "网络下载失败，请检查网络后重新安装" : "安装失败，请重试";
    }
    installing_precent_label->SetText(text);
    installing_precent_label->SetTextColor(kFailureTextColor);
  }
  ReportParams params;
  ReportErrorEvent(params);
  if (g.ctrl_flags & kCtrlUninstallOnFailure) {
    ShowTinyMessageBox(handle(), "install_failed_card", card_state.id, fmt::format("{}安装失败", display_name),
                       "请重新安装", SupportGroupLink(), "取消安装", "");
    hooks_.uninstall();
    StopInstallOnce();
  }
}

std::string InstallWindow::AppInstallName(const InstallerAppInstallState& state) const {
  // While the store sets up its engine for the app, the texts name that engine; otherwise the app.
  if (state.is_installing_engine) {
    // A type of 2 or 3 names component 4. Any other type, including an absent one read as 0, names
    // component 2.
    const int32_t type = GetGConfig().app_type().value_or(0);
    return (type == 2 || type == 3) ? ComponentDisplayName(4) : ComponentDisplayName(2);
  }
  return display_name;
}

void InstallWindow::OnAppInstallCtrl(const InstallerAppInstallState& record) {
  const GConfig& g = GetGConfig();
  const auto& app_id = g.install_config.app_id;
  // Records for another app are dropped, as is every record when no app id is configured.
  if (!app_id || *app_id != record.app_id) return;
  const std::string name = AppInstallName(record);
  const std::string& state = record.state;

  if (state == "app_downloading") {
    store_installs_app = true;
    const double p = ReadStoreProgress(record.progress);
    // The installing lock is held only past 90 % and released at or below it.
    if (p > 0.9) {
      SetInstalling(true);
    } else {
      SetInstalling(false);
    }
    // Continues from where the engine's share ended. With a scale of 0.6, p = 0.5 gives 0.4 × 0.5
    // × 100 + 60 = 80; p = 0 gives 60 and p = 1 gives 100.
    const double value = (1 - progress_scale) * p * 100 + progress_scale * 100;
    if (installing_precent_label) installing_precent_label->SetText(DownloadingText(value, name));
    if (installing_progress) installing_progress->SetValue(static_cast<int>(value));
  } else if (state == "app_download_complete") {
    SetInstalling(true);
    if (installing_precent_label) {
      installing_precent_label->SetText(g.app_type().value_or(0) == 1 ? "正在启动虚拟化组件，请稍候..."
                                                                                   : DownloadingText(100.0, name));
    }
    store_installs_app = true;
    // Only for install_ui 1 with the "KBTApp" engine does this end the SDK run the way
    // InstallComplete does, marks and shortcuts included.
    if (g.install_ui == 1 && record.engine_name == "KBTApp") {
      if (installing_progress) installing_progress->SetValue(100);
      SendInstallerState("end_install", g.sdk_product, std::nullopt);
      RegistryMark(kSdkEndMark).SetMarked();
      CreateShortcutsAtEnd();
    }
  } else if (state == "app_download_error" || state == "app_install_error") {
    SetInstalling(false);
    QLOG("app install error. state: {}", state);
    store_installs_app = false;
    if (g.ctrl_flags & kCtrlUninstallOnFailure) {
      ShowTinyMessageBox(handle(), "install_app_failed_card", card_state.id, fmt::format("{}安装失败", display_name),
                         fmt::format("请重新安装，错误码{}", record.error_code.value_or(0)), SupportGroupLink(),
                         "取消安装", "");
      hooks_.uninstall();
      StopInstallOnce();
    } else {
      // Without the flag the window moves to the complete card rather than closing.
      SwitchCard(card_state.id, kCompleteCard, false);
    }
  } else if (state == "app_install_start" || state == "app_installing") {
    SetInstalling(true);
    store_installs_app = true;
    QLOG("app install state: {}, set progress max", state);
    if (installing_precent_label) installing_precent_label->SetText(fmt::format("正在{}{}，请稍候...", action_word, name));
    if (installing_progress) installing_progress->SetValue(100);
  } else if (state == "app_install_complete") {
    SetInstalling(false);
    // Clearing the flag first means a later pause, removal or store-exit record is ignored.
    store_installs_app = false;
    QLOG("app install complete");
    FinishInstall();
  } else if (state == "app_download_pause" || state == "app_download_removed" || state == "quenlix_store_exit") {
    // The flag is set by the download and install states above and by the store hand-off in
    // InstallComplete. Before that, these records are ignored; after it, the window closes with 1.
    if (store_installs_app) {
      SetInstalling(false);
      store_installs_app = false;
      QLOG("error happended. close. {}", state);
      Close(1);
    } else {
      QLOG("not start install yet. ignore app ctrl msg state {}", state);
    }
  }
}
