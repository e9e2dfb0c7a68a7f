#include "wrapper/install_ui.h"

#include <fmt/format.h>
#include <unistd.h>

#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "config/global_config.h"
#include "install_report/install_events.h"
#include "platform/prefix.h"
#include "platform/process_start.h"
#include "wrapper/message_box.h"

namespace {

constexpr char kDefaultTitle[] = "HalvernPomaro";
constexpr uint32_t kMsgStopRoutine = ui::kMsgUser + 0x100;  // a stop asked from another thread
constexpr int32_t kFlagShowProgress = 4;
constexpr int32_t kFlagUninstallOnFailure = 8;
constexpr uint32_t kSafetyTimerStepMs = 20000;

void OpenLegalPage(const char* setting) {
  ReportParams params;
  ReportClickEvent("install_start_card", "terms_label", params);
  const std::string url = platform::GetSetting(setting, "");
  if (!url.starts_with("https://")) {
    QLOG("no https address in setting {}", setting);
    return;
  }
  platform::ShellOpen(url, "", "");
}

}  // namespace

std::string FormatByteSize(uint64_t bytes) {
  const char* unit;
  double value;
  if (bytes >= (1ull << 40)) {
    unit = "TB";
    value = static_cast<double>(bytes) / static_cast<double>(1ull << 40);
  } else if (bytes >= (1ull << 30)) {
    unit = "GB";
    value = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  } else if (bytes >= (1ull << 20)) {
    unit = "MB";
    value = static_cast<double>(bytes) / static_cast<double>(1ull << 20);
  } else if (bytes < 1024) {
    unit = "B";
    value = static_cast<double>(bytes);
  } else {
    unit = "KB";
    value = static_cast<double>(bytes) / 1024.0;
  }
  return fmt::format("{:.2f} {}", value, unit);
}

bool IsMainVersionSupported() {
  if (!IsStoreInstalled()) return true;
  return CompareVersion(MultiInst::Instance().GetMainVersion(), "3.0.91.0") >= 0;
}

InstallUI::InstallUI(InstallUiHooks hooks) : hooks_(std::move(hooks)), ui_thread_(std::this_thread::get_id()) {
  const auto name = GetGConfig().display_name();
  display_name = name && !name->empty() ? *name : std::string(kDefaultTitle);
}

InstallUI::~InstallUI() = default;

void InstallUI::SetSupportGroup(std::string number, std::string link) {
  std::lock_guard lock(support_mutex_);
  support_number_ = std::move(number);
  support_link_ = std::move(link);
}

std::string InstallUI::SupportGroupLink() const {
  std::lock_guard lock(support_mutex_);
  return support_link_;
}

void InstallUI::InitControls() {
  main_card = FindControl("main_card");
  install_btn = FindControl("install_btn");
  close_btn = FindControl("close_btn");
  install_start_card = FindControl("install_start_card");
  authorize_option = FindControl("authorize_option");
  if (authorize_option && GetGConfig().install_config.auto_authorize.value_or(0) != 0) {
    authorize_option->Selected(true);
    // The automatic agreement is the user's choice as much as a click would be.
    GetGConfig().authorize_state = true;
    RefreshMainButton(true);
  }
  agreement_label = FindControl("agreement_label");
  policy_label = FindControl("policy_label");
  installing_card = FindControl("installing_card");
  installing_precent_label = FindControl("installing_precent_label");
  installing_progress = FindControl("installing_progress");
  if (IsStorePartiallyInstalled()) {
    if (installing_precent_label) installing_precent_label->SetText(fmt::format("{:.2f}% 正在下载{}，请稍候...", 50.0, ""));
    if (installing_progress) installing_progress->SetValue(50);
  }
}

void InstallUI::SetInstalling(bool installing) {
  if (close_btn) {
    close_btn->SetVisible(!installing);
    close_btn->SetEnabled(!installing);
  }
  installing_ = installing;
  if (installing && !installing_timer_started_ && close_btn) {
    const size_t components = hooks_.component_count ? hooks_.component_count() : 0;
    // An empty component list still gets the user their close button back.
    const uint64_t period = std::max<uint64_t>(components, 1) * kSafetyTimerStepMs;
    SetTimer(close_btn, kInstallingTimerId, static_cast<uint32_t>(std::min<uint64_t>(period, UINT32_MAX)));
    installing_timer_started_ = true;
  }
}

void InstallUI::Notify(ui::Notification& n) {
  HandleUiNotify(n);
  if (n.type == "timer" && close_btn && n.sender == close_btn && n.wparam == static_cast<uint64_t>(kInstallingTimerId)) {
    close_btn->SetVisible(true);
    close_btn->SetEnabled(true);
    installing_ = false;
    KillTimer(close_btn, kInstallingTimerId);
  }
}

bool InstallUI::HandleMessage(ui::Message& message) {
  if (message.id == kMsgStopRoutine && message.sender_pid == static_cast<uint32_t>(::getpid())) {
    RunStopRoutine();
    return true;
  }
  return HandleInstallerMessage(message);
}

bool InstallUI::OnClose(uint64_t) {
  // The stop routine's own close: the run is over, whatever the install stage said.
  if (closing_for_stop_) return true;
  if (installing_) return false;
  if (hooks_.stop_requested && hooks_.stop_requested()) return true;
  ReportParams params;
  ReportClickEvent(card_state.id, "close_btn", params);
  if (!ConfirmQuit(card_state.id)) return false;
  // The run may have ended while the box was open: a stop has closed the window already, and a run
  // that completed is the user's product now, never uninstalled from here.
  if (stop_routine_ran_ || (hooks_.stop_requested && hooks_.stop_requested())) return true;
  const bool completed = hooks_.run_completed && hooks_.run_completed();
  if (completed) QLOG("on close. the run is complete: nothing to uninstall");
  if (!completed && !IsStoreInstalled() && (GetGConfig().ctrl_flags & kFlagUninstallOnFailure) && hooks_.uninstall) {
    QLOG("on close. try do uninstall");
    hooks_.uninstall();
  }
  if (store_installs_app) {
    if (hooks_.launch_market_install_app) hooks_.launch_market_install_app();
    store_installs_app = false;
  }
  StopInstallOnce();
  return true;
}

bool InstallUI::ConfirmQuit(std::string_view card_id) {
  const std::string name = (GetGConfig().ctrl_flags & kFlagShowProgress) ? display_name : std::string(kDefaultTitle);
  return ConfirmQuitInstall(handle(), card_id, name, SupportGroupLink());
}

void InstallUI::StopInstallOnce() {
  // Whichever thread asks, no new box opens from now on, also before the UI thread runs the routine.
  ui::RefuseModalLoops(kDialogClose);
  if (std::this_thread::get_id() == ui_thread_) {
    RunStopRoutine();
    return;
  }
  // Another thread (a stop command from the bus): the window's steps belong to its UI thread.
  if (stop_posted_.exchange(true)) return;
  if (!ui::PostMessage(handle(), kMsgStopRoutine)) {
    // The window is gone already: the run still has to stop.
    if (hooks_.stop_install_task) hooks_.stop_install_task();
  }
}

void InstallUI::RunStopRoutine() {
  if (stop_routine_ran_) return;
  stop_routine_ran_ = true;
  // No box of the window holds the run until the user answers it: each ends as its close button would.
  ui::EndModalLoops(kDialogClose, this);
  Show(false);
  if (hooks_.remove_continue_task) hooks_.remove_continue_task();
  if (hooks_.release_instance_mutex) hooks_.release_instance_mutex();
  if (hooks_.stop_install_task) hooks_.stop_install_task();
  closing_for_stop_ = true;
  Close(1);
  ReportCardExposureEnd(card_state.id, card_state.legacy);
}

void InstallUI::OnAuthorizeOptionChanged() {
  if (!authorize_option) return;
  const bool selected = !authorize_option->IsSelected();
  GetGConfig().authorize_state = selected;
  RefreshMainButton(selected);
  ReportParams params{{"setup", selected ? "enable" : "disable"}};
  ReportClickEvent("install_start_card", "authorize_option", params);
}

void InstallUI::OpenUserAgreement() { OpenLegalPage("legal.user_agreement_url"); }
void InstallUI::OpenPrivacyPolicy() { OpenLegalPage("legal.privacy_policy_url"); }
