// How the installer window ends a run once the engine reports completion: at once for the product
// alone, or by handing the app to the store (after the store's device check when the configuration
// asks for it), then watching the store until it exits.
#include <chrono>
#include <mutex>

#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/product/registration.h"
#include "common/product/store_settings.h"
#include "common/stoppable_sleep.h"
#include "config/global_config.h"
#include "config/install_config.h"
#include "tool/auto_continue_install.h"
#include "tool/installer_state.h"
#include "tool/store_env_check.h"
#include "tool/store_launch.h"
#include "wrapper/install_window.h"
#include "wrapper/message_box.h"

namespace {

constexpr char kStoreExe[] = "QuenlixStore.exe";
constexpr char kSdkMark[] = "pcpmo.sdk.mark";
constexpr char kEnvCheckFailedTitle[] = "环境检测不支持";

struct StoreExitTiming {
  std::chrono::milliseconds first_pause{5000};  // before the watcher's loop
  std::chrono::milliseconds period{5000};       // before each look, so the first comes after 10 s
};
std::mutex g_timing_mutex;
StoreExitTiming g_timing;  // guarded by g_timing_mutex

StoreExitTiming Timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

bool HasCtrlFlag(int32_t flag) { return (GetGConfig().ctrl_flags & flag) != 0; }

// What the environment-check poll reaches of the window: only its handle. A window that is gone by
// then refuses the post, and the poll never keeps the window alive (nor ends it on its own thread).
class WindowHandleNotify final : public IInstallNotify {
 public:
  explicit WindowHandleNotify(ui::WindowHandle window) : window_(window) {}
  void PostInstallCtrl(const InstallStateCtrl& ctrl) override {
    ui::PostMessage(window_, kMsgInstallCtrl, 0, 0, std::make_unique<ui::Posted<InstallStateCtrl>>(ctrl));
  }
  void PostAppInstallCtrl(const InstallerAppInstallState& state) override {
    ui::PostMessage(window_, kMsgAppInstallCtrl, 0, 0, std::make_unique<ui::Posted<InstallerAppInstallState>>(state));
  }
  void OnInstallCtrl(const InstallStateCtrl&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

 private:
  const ui::WindowHandle window_;
};

// The watcher's thread; assigned over a running one, that one is stopped and joined first.
std::jthread StartStoreExitWatcher(ui::WindowHandle window) {
  return std::jthread([window](std::stop_token stop) { WatchStoreExit(window, stop); });
}

}  // namespace

void SetStoreExitWatchTimingForTesting(std::chrono::milliseconds first_pause, std::chrono::milliseconds period) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = {first_pause, period};
}

void WatchStoreExit(ui::WindowHandle window, std::stop_token stop) {
  const StoreExitTiming timing = Timing();
  if (!SleepUnlessStopped(stop, timing.first_pause)) return;
  do {
    if (!SleepUnlessStopped(stop, timing.period)) return;
  } while (FindProcessIdByName(kStoreExe) != 0);
  QLOG("store exited. complete");
  ui::PostMessage(window, kMsgStoreExited);
}

void InstallWindow::InstallComplete() {
  const GConfig& g = GetGConfig();
  if (g.install_ui == 1) {
    SendInstallerState("end_install", g.sdk_product, std::nullopt);
    RegistryMark(kSdkMark).SetMarked();
  }
  CreateShortcutsAtEnd();
  if (!HasAppToInstall() || !HasCtrlFlag(kCtrlShowProgress)) {
    FinishInstall();
    return;
  }
  const bool store_accepts_check = IsMainVersionSupported();
  const bool check_requested = HasCtrlFlag(kCtrlRequestEnvCheck);
  if (!store_accepts_check || !check_requested) {
    QLOG("not do env check. {} {}", store_accepts_check, check_requested);
    store_installs_app = true;
    LaunchMarketInstallApp(check_requested);
    store_exit_thread = StartStoreExitWatcher(handle());
    return;
  }

  QLOG("check env require");
  if (g.continue_task_count < kContinueInstallTaskLimit) {
    QLOG("is ok to auto continue install");
    const auto auto_start = g.auto_start_market();
    const bool register_run = IsStoreInstalled() ? GetAppStoreAutoStartSwitch() != 1
                                                 : (auto_start.has_value() && *auto_start == 0);
    if (register_run) QLOG("set quenlix installer auto start");
    // The task file and, when asked for, its Run value in one step. A count the task refuses (the
    // last continuation) still gets its Run value: the task file that a later run takes is what limits
    // the continuations.
    ContinueInstallTask task;
    task.count = g.continue_task_count + 1;
    task.installer_param = InstallConfigToJson(g.InstallConfigSnapshot());
    if (task.count >= kContinueInstallTaskLimit) {
      if (register_run && !RegisterAutoContinueInstallRun(true)) QLOG("continue install Run value not written");
      SaveContinueInstallTaskInfo(task, false);
    } else {
      SaveContinueInstallTaskInfo(task, register_run);
    }
  }
  const bool store_running = FindProcessIdByName(kStoreExe) != 0;
  env_check_poll.reset();
  env_check_poll = std::make_unique<std::jthread>(PollStoreEnvCheck, store_running,
                                                  std::make_shared<WindowHandleNotify>(handle()));
  LaunchMarketEx(BuildOpenDeviceCheckLink(), true);
}

bool InstallWindow::HandleCheckEnvironmentResult(int32_t state) {
  const GConfig& g = GetGConfig();
  const bool required = HasCtrlFlag(kCtrlRequestEnvCheck);
  QLOG("[check env] result {} is_already_handled {} is_required_check_env {}", state, env_check_handled, required);
  if (!required || env_check_handled) {
    QLOG("discard check environment result");
    return true;
  }
  RemoveContinueInstallTask(g.install_json_copy, g.continue_task_count, 0);
  env_check_handled = true;
  if (env_check_poll) {
    env_check_poll->request_stop();
    env_check_poll->join();
    env_check_poll.reset();
    QLOG("check environ thread stoped");
  }
  return false;
}

void InstallWindow::OnCheckEnvironmentResult(const InstallStateCtrl& ctrl) {
  if (HandleCheckEnvironmentResult(ctrl.state)) return;
  switch (static_cast<InstallStateCode>(ctrl.state)) {
    case InstallStateCode::EnvCheckDone:
      store_installs_app = true;
      LaunchMarketInstallApp(false);
      store_exit_thread = StartStoreExitWatcher(handle());
      break;
    case InstallStateCode::EnvCheckCancelled:
      if (IsStoreInstalled()) {
        ShowTinyMessageBox(handle(), "check_env_cancel_card", card_state.id, "已为你取消安装", "期待您再次回来",
                           SupportGroupLink(), "完成", "");
      } else if (HasCtrlFlag(kCtrlUninstallOnFailure) && hooks_.uninstall) {
        hooks_.uninstall();
      }
      StopInstallOnce();
      break;
    case InstallStateCode::EnvCheckTimeout:
    case InstallStateCode::EnvCheckFailed:
      OnCheckEnvironmentFailed(ctrl);
      break;
    default:
      break;
  }
}

void InstallWindow::OnCheckEnvironmentFailed(const InstallStateCtrl& ctrl) {
  const std::string title = ctrl.message ? *ctrl.message : std::string(kEnvCheckFailedTitle);
  ShowTinyMessageBox(handle(), "check_env_failed_card", card_state.id, title, "当前设备无法运行软件，期待您再次回来",
                     SupportGroupLink(), "取消安装", "");
  if (!IsStoreInstalled() && HasCtrlFlag(kCtrlUninstallOnFailure) && hooks_.uninstall) {
    QLOG("this time is new install. check env user canceled. do uninstall");
    hooks_.uninstall();
  }
  StopInstallOnce();
}
