// The installer window: construction, Exec, InitWindow, the message dispatch, the self-update
// hand-shake, the cards and their switching, the start of the installation and the click dispatch.
#include "wrapper/install_window.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "common/instance_lock.h"
#include "common/log/install_logger.h"
#include "common/product/multi_inst.h"
#include "common/security_util.h"
#include "common/sysinfo/system_probe.h"
#include "config/global_config.h"
#include "download/curl_setup.h"
#include "install_report/install_events.h"
#include "platform/prefix.h"
#include "tool/app_detail.h"
#include "tool/auto_continue_install.h"
#include "tool/downloader_policy.h"
#include "tool/installer_state.h"
#include "tool/pmo_recall.h"
#include "tool/store_launch.h"
#include "wrapper/message_box.h"

namespace {

// PROCESSOR_ARCHITECTURE_ARM64.
constexpr uint16_t kArchitectureArm64 = 12;
// How long the parent installer stays after its child took over, so the child's window is up first.
constexpr std::chrono::milliseconds kChildHandOverDelay{1000};
// Client sizes of the window's cards.
constexpr int kWindowWidth = 664;
// Custom-card heights lose the hidden rows' heights in SwitchCard: with disk space required, a
// partially installed store and an engine-related run, the card is 596 - 52 - 16 = 528 pixels
// high.
constexpr int kStartHeight = 480;
constexpr int kCustomHeight = 596;         // with a required disk space (the space row shows)
constexpr int kCustomHeightNoSpace = 580;  // without one
constexpr int kOptionsPanelHeight = 16;    // what the hidden options take off (engine-related runs)
constexpr int kBrowseRowHeight = 52;       // what the hidden folder row takes off (repair runs)
// The store client's registered client type of the lite edition, which cannot take an app.
constexpr int32_t kLiteClientType = 1;

// The report value of an on/off option, as the setup fields of the install-start report use it.
const char* Setup(bool on) { return on ? "enable" : "disable"; }

// The folder that holds `path` (a Windows path), without a trailing separator.
std::string ParentFolder(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // Trailing separators are trimmed only while more than three characters remain, so "D:\" stays
  // whole; "D:\Games\App\" trims to "D:\Games\App", its last separator is at index 8, and the
  // result is "D:\Games". A path without any separator gives an empty string.
  const auto cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return std::string();
  // "D:\Quenlix" -> "D:\" (the root keeps its separator).
  return cut <= 2 ? path.substr(0, cut + 1) : path.substr(0, cut);
}

}  // namespace

std::string ComponentDisplayName(int32_t component_type) {
  // Indexed by component type; a blank slot gives an empty name just as an unknown type does.
  static constexpr const char* kNames[] = {"Other",  "Pomaro组件",        "虚拟化组件", "Android子系统",
                                           "Kibbit小程序组件", "云游戏组件", "Hublo小程序组件", "",
                                           "",       "",                  "",           "",
                                           "Ostrel", "AI知识库",          "AiMuffle"};
  // The table has 15 entries, so only types 0 to 14 are looked up and anything else, negative
  // included, gives an empty string.
  if (component_type < 0 || component_type >= static_cast<int32_t>(std::size(kNames))) return std::string();
  return kNames[component_type];
}

std::shared_ptr<InstallWrapper> MakeInstallWindowFrontEnd() {
  // Without a display nobody could use the window: the start-up then runs the installation without one.
  if (!ui::Initialize()) {
    QLOG("no display for the installer window");
    return nullptr;
  }
  return InstallWindow::Create();
}

// ---- construction ------------------------------------------------------------------------------------

std::shared_ptr<InstallWindow> InstallWindow::Create() {
  // Made shared before the fetch starts: StartBackgroundInfo takes weak_from_this, which is empty
  // until a shared_ptr owns the window, so the constructor could not start it.
  auto window = std::make_shared<InstallWindow>();
  window->StartBackgroundInfo();
  return window;
}

// The base gets empty hooks, which are filled in below; each captures this, so they reach this
// window's members, and the shown base code calls none of them during construction.
InstallWindow::InstallWindow() : InstallUI(InstallUiHooks{}) {
  GConfig& g = GetGConfig();
  hooks_.stop_requested = [this] { return InstallWrapper::stop_requested(); };
  hooks_.stop_install_task = [this] { RunStopTaskOnce(); };
  hooks_.component_count = [this] { return engine_ ? engine_->components().size() : size_t{0}; };
  hooks_.uninstall = [this, started = false]() mutable {
    // Once per run: a user's quit stops the engine, whose cancel then leads here again.
    if (started) return;
    // The uninstaller never runs beside a running installation: the engine is stopped first, and when
    // it does not stop, the uninstaller is left out.
    if (engine_ && install_started && !IsFinalState(engine_->state())) {
      RunStopTaskOnce();
      if (!IsFinalState(engine_->state())) {
        QLOG("install still running. uninstall skipped");
        return;
      }
    }
    // Marked only once the uninstaller is about to run, so a call skipped for a still-running
    // engine can try again on a later call.
    started = true;
    Uninstall();
  };
  hooks_.run_completed = [this] { return RunCompleted(); };
  hooks_.launch_market_install_app = [] { LaunchMarketInstallApp(false); };
  hooks_.remove_continue_task = [] {
    const GConfig& c = GetGConfig();
    RemoveContinueInstallTask(c.install_json_copy, c.continue_task_count, 1);
  };
  hooks_.release_instance_mutex = [] {
    const GConfig& c = GetGConfig();
    ReleaseInstallerMutex(c.install_config.channel_id.value_or(0), c.install_action, IsProcessElevated());
  };
  // The defaults stand until the background fetch replaces them, so a dialog opened before it
  // finishes still has a support link.
  const SupportGroupInfo defaults = DefaultSupportGroupInfo();
  SetSupportGroup(defaults.number, defaults.link);

  // Only with images configured; the stop token lets the destructor end the preparation early.
  if (!g.carousel_images.empty()) carousel_thread = std::jthread([](std::stop_token stop) { PrepareCarouselImages(stop); });
  legacy_mode = g.install_config.install_mode.value_or(0) == 1;
  progress_scale = (g.ctrl_flags & kCtrlShowProgress) ? 0.18 : 1.0;
  if (g.app_specific_install) FetchAppDetail();
}

InstallWindow::~InstallWindow() {
  // The background threads first: none may post to, or wait for, a window that is going away.
  SetUiReady(true);
  // Stops are requested on every thread before any is joined, so they wind down together;
  // assigning an empty jthread below then requests a stop and joins each in turn.
  if (store_exit_thread.joinable()) store_exit_thread.request_stop();
  if (carousel_thread.joinable()) carousel_thread.request_stop();
  if (app_detail_thread.joinable()) app_detail_thread.request_stop();
  if (background_info_thread.joinable()) background_info_thread.request_stop();
  env_check_poll.reset();
  // The fetch thread may hold the last reference itself for a moment: it cannot join itself.
  if (background_info_thread.get_id() == std::this_thread::get_id()) background_info_thread.detach();
  store_exit_thread = {};
  carousel_thread = {};
  app_detail_thread = {};
  background_info_thread = {};
}

void InstallWindow::StartBackgroundInfo() {
  // Only a weak reference: the thread never keeps the window alive, and a window destroyed
  // mid-fetch is simply not updated.
  std::weak_ptr<InstallWindow> weak = weak_from_this();
  background_info_thread = std::jthread([weak](std::stop_token stop) {
    // A window that goes away ends the request in flight.
    std::atomic<bool> stopped{false};
    std::stop_callback on_stop(stop, [&stopped] { stopped = true; });
    download::ScopedRequestStop scope(&stopped);
    const SupportGroupInfo info = FetchHubloGroupCfg("");
    // A fetch that returns after a stop was requested is dropped, even when it succeeded.
    if (stop.stop_requested()) return;
    // When this lock holds the last reference, the window is destroyed on this thread at the end
    // of the block, the case the destructor's detach handles.
    if (auto self = weak.lock()) {
      self->SetSupportGroup(info.number, info.link);
      self->NotifyBackgroundInfoReady();
    }
  });
}

// The flag is set under the lock the waiter's predicate reads, so a waiter cannot miss it between
// its check and its wait.
void InstallWindow::SetUiReady(bool abandoned) {
  std::lock_guard lock(ui_ready_mutex);
  if (abandoned) {
    ui_abandoned = true;
  } else {
    ui_ready = true;
  }
  ui_ready_cv.notify_all();
}

void InstallWindow::NotifyBackgroundInfoReady() {
  {
    std::unique_lock lock(ui_ready_mutex);
    // The fetch thread waits here until InitWindow marks the UI ready or the window is abandoned,
    // so its post comes only after the controls are bound.
    ui_ready_cv.wait(lock, [this] { return ui_ready || ui_abandoned; });
    // Abandoned without ever being ready: nothing is posted. When both flags are set, ready wins
    // and the post goes out.
    if (!ui_ready) return;
  }
  // The result is not checked: a window already gone makes the post fail without effect.
  ui::PostMessage(handle(), kMsgBackgroundInfoReady);
}

// ---- Exec and InitWindow -----------------------------------------------------------------------------

void InstallWindow::Exec() {
  GConfig& g = GetGConfig();
  ui::Window::Options options;
  options.class_name = kWindowClassName;
  options.title = display_name;
  // Both coordinates must be configured; a lone left or top is ignored.
  if (g.window_left && g.window_top) {
    QLOG("specify window pos {} {}", *g.window_left, *g.window_top);
    options.left = *g.window_left;
    options.top = *g.window_top;
  }
  if (!ui::Initialize() || !ui::Window::Create(options, kSkinFile)) {
    // No display or no skin: the run cannot be shown, so it ends as cancelled rather than quietly.
    QLOG("installer window create failed");
    // Abandons the UI so a fetch thread waiting for it does not block; the error is set before the
    // stop task so the run ends as cancelled.
    SetUiReady(true);
    g.SetError(InstErrorCode::Cancelled);
    RunStopTaskOnce();
    return;
  }
  UpdateActionWord();
  // With no app to install and the store fully present, the start card and the modal loop are
  // skipped: FinishInstall may launch the store and then stops the run.
  if (!HasAppToInstall() && IsStoreInstalled() && IsStoreFullyInstalled()) {
    QLOG("quenlix already install");
    FinishInstall();
    return;
  }
  ShowStartUI();
  QLOG("disable self update {} parent installer window handle {}", g.disable_self_update,
       g.parent_installer_window_handle);
  // The parent is told before this window's modal loop starts, so the parent's delayed exit
  // overlaps with this window coming up.
  NotifyParentInstaller();
  ui::BringWindowToFront(handle());
  ShowModal();
  // Whatever closed the window, the run has ended: the frame's stop (once per process) makes sure of it.
  RunStopTaskOnce();
}

void InstallWindow::BindControls() {
  mini_btn = FindControl("mini_btn");
  display_card = FindControl("display_card");
  main_display_card = FindControl("main_display_card");
  main_logo_card = FindControl("main_logo_card");
  app_logo_card = FindControl("app_logo_card");
  app_label = FindControl("app_label");
  app_install_name_label = FindControl("app_install_name_label");
  app_install_tips_label = FindControl("app_install_tips_label");
  installing_display_card = FindControl("installing_display_card");
  // The skin names the buttons carousel_0_btn upward, one per slot of carousel_btns; a missing one
  // stays null.
  for (size_t i = 0; i < carousel_btns.size(); ++i) carousel_btns[i] = FindControl(fmt::format("carousel_{}_btn", i));
  expand_btn = FindControl("expand_btn");
  expand_label = FindControl("expand_label");
  custom_install_card = FindControl("custom_install_card");
  options_panel = FindControl("options_panel");
  browse_label = FindControl("browse_label");
  browse_layout = FindControl("browse_layout");
  install_path_edit = FindControl("install_path_edit");
  need_space_label = FindControl("need_space_label");
  left_space_label = FindControl("left_space_label");
  space_info_layout = FindControl("space_info_layout");
  disk_label = FindControl("disk_label");
  browse_btn = FindControl("browse_btn");
  start_menu_option = FindControl("start_menu_option");
  desktop_link_option = FindControl("desktop_link_option");
  auto_start_option = FindControl("auto_start_option");
  feedback_icon = FindControl("feedback_icon");
  feedback_label = FindControl("feedback_label");
}

void InstallWindow::InitWindow() {
  const GConfig& g = GetGConfig();
  // InitControls binds the base's controls and may apply the automatic agreement, which calls
  // RefreshMainButton; this window's own controls are bound after it.
  InitControls();
  BindControls();
  if (ui::Control* c = FindControl("title_tag_label")) c->SetVisible(false);
  if (ui::Control* c = FindControl("main_logo_tag_label")) c->SetVisible(false);
  if (mini_btn) mini_btn->SetPadding({340, 16, 0, 0});
  install_path = g.install_dir;
  if (install_path_edit) install_path_edit->SetText(install_path);
  // An option the config leaves unset starts selected.
  if (start_menu_option) start_menu_option->Selected(g.create_start_menu_link().value_or(1) != 0, false);
  if (desktop_link_option) desktop_link_option->Selected(g.create_desktop_link().value_or(1) != 0, false);
  if (auto_start_option) auto_start_option->Selected(g.auto_start_market().value_or(1) != 0, false);
  PrepareAppLogo();
  if (ui::Control* hint = FindControl("installing_brand_hint")) {
    // The hint text depends only on whether the native architecture is ARM64.
    hint->SetText(GetNativeProcessorArchitecture(true) == kArchitectureArm64
                      ? "Halvernzodazi｜Powered by Snapdragon® X Series"
                      : "Halvernzodazi｜Powered by Intel® Bridge Technology and Rozirev");
  }
  InitSpaceInfo();
  // Marked ready only after the controls are bound and filled, which releases the fetch thread's
  // post.
  SetUiReady(false);
  // What the app-detail fetch stored until now; anything later is posted.
  ApplyFetchedAppDetail();
}

void InstallWindow::UpdateActionWord() {
  const GConfig& g = GetGConfig();
  // Only in install UI mode 1 do app types 2 and 3 switch the action word; otherwise the base's
  // default stays.
  if (g.install_ui != 1) return;
  const int32_t type = g.app_type().value_or(0);
  if (type == 2 || type == 3) action_word = "运行";
}

// ---- the notification side ---------------------------------------------------------------------------

void InstallWindow::PostInstallCtrl(const InstallStateCtrl& ctrl) {
  // From here the record belongs to the handle layer, which frees it on the UI thread; callable
  // from any thread, since OnInstallCtrl runs later on the UI thread in posting order.
  ui::PostMessage(handle(), kMsgInstallCtrl, 0, 0, std::make_unique<ui::Posted<InstallStateCtrl>>(ctrl));
}

void InstallWindow::PostAppInstallCtrl(const InstallerAppInstallState& state) {
  ui::PostMessage(handle(), kMsgAppInstallCtrl, 0, 0, std::make_unique<ui::Posted<InstallerAppInstallState>>(state));
}

NotifyWindowHandle InstallWindow::GetNotifyWindow() { return handle(); }

void InstallWindow::StopInstallOnce() { InstallUI::StopInstallOnce(); }

// The stop routine's steps that need no window: no modal loops are ended and nothing is hidden or
// closed.
void InstallWindow::CancelWithoutWindow() {
  // The window's own steps that need no window, then the frame's stop task.
  MarkCancelled();
  if (hooks_.remove_continue_task) hooks_.remove_continue_task();
  if (hooks_.release_instance_mutex) hooks_.release_instance_mutex();
  RunStopTaskOnce();
}

bool InstallWindow::HandleInstallerMessage(ui::Message& message) {
  // Messages with no meaning across processes are acted on only when posted from this process.
  const bool own_process = message.sender_pid == static_cast<uint32_t>(::getpid());
  switch (message.id) {
    case kMsgInstallCtrl:
      // A post without a record of this type, as every cross-process post is, is consumed and
      // ignored.
      if (auto* record = dynamic_cast<ui::Posted<InstallStateCtrl>*>(message.record.get())) {
        OnInstallCtrl(record->value);
      }
      return true;
    case kMsgAppInstallCtrl:
      if (auto* record = dynamic_cast<ui::Posted<InstallerAppInstallState>*>(message.record.get())) {
        OnAppInstallCtrl(record->value);
      }
      return true;
    // The support link is stored before this is posted; the message only needs consuming.
    case kMsgBackgroundInfoReady:
      return true;
    case kMsgChildInstaller: {
      // Only the newer installer this run started may end it.
      const uint32_t child = engine_ ? engine_->child_installer_pid() : 0;
      // No engine or no child started gives 0, which refuses every sender.
      if (child == 0 || message.sender_pid != child) {
        QLOG("refuse installer msg from process {}. child installer {}", message.sender_pid, child);
        return true;
      }
      OnChildInstallerNotifyWindowClose();
      return true;
    }
    case kMsgStoreExited:
      // Only the installing-to-complete switch does work; from any other card only card_state
      // moves to the complete card.
      if (own_process) SwitchCard(card_state.id, kCompleteCard, false);
      return true;
    case kMsgAppDetailFetched:
      if (own_process) ApplyFetchedAppDetail();
      return true;
    default:
      return false;
  }
}

void InstallWindow::OnChildInstallerNotifyWindowClose() {
  QLOG("recieve child installer msg. delay exit");
  if (engine_) engine_->OnChildInstallerMsg();
  // The sleep holds the UI thread, so this window handles nothing for that second before it stops.
  std::this_thread::sleep_for(kChildHandOverDelay);
  // Called on the UI thread, so the stop routine runs at once rather than being posted.
  StopInstallOnce();
}

void InstallWindow::NotifyParentInstaller() {
  const GConfig& g = GetGConfig();
  // Only a child run with self-update disabled and a known parent window reports to it.
  if (!g.disable_self_update || g.parent_installer_window_handle == 0) return;
  const uint64_t parent = g.parent_installer_window_handle;
  // Handles are 32-bit: a stored value above that range counts as a failed post without posting,
  // as a gone window does.
  const bool ok = parent <= UINT32_MAX && ui::PostMessage(static_cast<ui::WindowHandle>(parent), kMsgChildInstaller);
  QLOG("do send msg. result {} error {}", ok ? 1 : 0, ok ? 0 : 1400 /* ERROR_INVALID_WINDOW_HANDLE */);
}

// ---- cards -------------------------------------------------------------------------------------------

void InstallWindow::SwitchCard(std::string_view from, std::string_view to, bool legacy) {
  // Same card: nothing changes and nothing is reported.
  if (from == to) return;
  const GConfig& g = GetGConfig();
  auto show = [](ui::Control* c, bool visible) {
    if (c) c->SetVisible(visible);
  };
  auto enter_installing = [&] {
    show(main_display_card, false);
    show(install_start_card, false);
    show(installing_display_card, true);
    show(installing_card, true);
    ShowFirstCarouselImage();
    // The carousel timer is set on installing_card, the sender HandleUiNotify checks for it.
    if (installing_card) SetTimer(installing_card, carousel_timer_id, static_cast<uint32_t>(carousel_period_ms));
  };
  auto expand_images = [&](bool up) {
    if (!expand_btn) return;
    const char* normal = up ? "img/expand_up_btn_normal.png" : "img/expand_down_btn_normal.png";
    const char* hover = up ? "img/expand_up_btn_hover.png" : "img/expand_down_btn_hover.png";
    expand_btn->SetNormalImage(normal);
    expand_btn->SetHotImage(hover);
    expand_btn->SetPushedImage(hover);
  };

  if (from == kStartCard && to == kCustomInstallCard) {
    // Worked with the constants above: a required disk space starts at 596, a partially installed
    // store hides the folder row (544), and an engine-related run also hides the options (528).
    int height = g.disk_space_required != 0 ? kCustomHeight : kCustomHeightNoSpace;
    if (IsStorePartiallyInstalled()) {
      show(browse_label, false);
      show(browse_layout, false);
      height -= kBrowseRowHeight;
    }
    if (main_card) main_card->SetBkImage("img/bkg_custom_install.png");
    expand_images(true);
    show(custom_install_card, true);
    if (g.ctrl_flags & kCtrlRelateEngine) {
      show(options_panel, false);
      height -= kOptionsPanelHeight;
    }
    // Resized after the rows are hidden, so the window takes the final height once.
    Resize(kWindowWidth, height);
    ReportCustomInstallCardExposure(true);
  } else if (from == kCustomInstallCard && to == kStartCard) {
    // Back to the start card's fixed height, whatever the custom card had.
    Resize(kWindowWidth, kStartHeight);
    if (main_card) main_card->SetBkImage("img/bkg_main.png");
    expand_images(false);
    show(install_start_card, true);
    show(custom_install_card, false);
    ReportCustomInstallCardExposure(false);
  } else if (from == kStartCard && to == kInstallingCard) {
    enter_installing();
    ReportInstallStartCardExposure(false, legacy);
    ReportInstallingCardExposure(true);
  } else if (from == kCustomInstallCard && to == kInstallingCard) {
    Resize(kWindowWidth, kStartHeight);
    if (main_card) main_card->SetBkImage("img/bkg_main.png");
    show(custom_install_card, false);
    enter_installing();
    ReportInstallStartCardExposure(false, legacy);
    ReportInstallingCardExposure(true);
    ReportCustomInstallCardExposure(false);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    if (installing_card) KillTimer(installing_card, carousel_timer_id);
    ReportInstallingCardExposure(false);
    // Set with legacy true for the complete card's report and the steps below; the assignment
    // after the branches then leaves it with legacy false.
    card_state = {kCompleteCard, true};
    ReportInstallCompleteCardExposure(true, true);
    CreateShortcutsAtEnd();
    if (g.install_config.pullup_type.value_or(0) != 0) LaunchStoreAtEnd();
    // Completion closes the window through the stop routine, so nothing is left for the user to
    // close.
    StopInstallOnce();
  }
  // Runs after every pair, matched or not: an unlisted pair such as installing to start changes no
  // controls but still moves card_state to the target.
  card_state = {std::string(to), false};
}

void InstallWindow::ShowStartUI() {
  const GConfig& g = GetGConfig();
  card_state = {kStartCard, legacy_mode};
  ReportInstallStartCardExposure(true, legacy_mode);
  // Start of the time on the start card, reported in milliseconds when the installation starts.
  start_card_shown_at = SteadyNowNs();
  if (g.use_outer_resource && HasAppToInstall()) {
    // The app's own icon, left by an older installer. The desktop takes window icons by theme name, so
    // the file is only looked for; the window keeps the product's icon.
    const std::string app_id = g.install_config.app_id.value_or("");
    // The app id names a folder here: only a plain name may.
    const std::string icon = IsValidAppId(app_id) ? GetInstallerResPath(app_id, "app.ico") : std::string();
    if (!icon.empty() && FileExistsW(icon)) {
      QLOG("try set outer icon");
    } else {
      QLOG("try load outer icon failed");
    }
  }
  // Legacy mode or a continued task (continue_task_count of 1 or more) skips the start card and
  // starts installing at once.
  if (!legacy_mode && g.continue_task_count < 1) {
    UpdateLogoCard(kStartCard);
    if (IsStoreInstalled()) {
      if (expand_label) expand_label->SetVisible(false);
      if (expand_btn) expand_btn->SetVisible(false);
    }
    // The main button is enabled only when the authorisation option exists and is selected.
    SetMainButtonEnabled(authorize_option && authorize_option->IsSelected());
    if (install_start_card) install_start_card->SetVisible(true);
    if (custom_install_card) custom_install_card->SetVisible(false);
  } else {
    StartInstall();
  }
}

void InstallWindow::StartInstall() {
  // Guards against a second start, such as a repeated click or the continue path after a start.
  if (install_started) return;
  install_started = true;
  GConfig& g = GetGConfig();
  // Switched before the engine check, so the installing card shows on both paths.
  SwitchCard(card_state.id, kInstallingCard, legacy_mode);
  if (!engine_) {
    // Without an engine the two posts queue in order, so the window handles Installing then
    // Complete; a lite client of an installed store also gets the refusal box and the stop first.
    if (IsStoreInstalled() && GetClientType() == kLiteClientType) {
      ShowTinyMessageBox(handle(), "lite_version_refuse_card", card_state.id, "环境检测不支持",
                         "当前设备无法运行软件，期待您再次回来", SupportGroupLink(), "", "");
      StopInstallOnce();
    }
    PostInstallCtrl(InstallStateCtrl(static_cast<int32_t>(InstallStateCode::Installing)));
    PostInstallCtrl(InstallStateCtrl(static_cast<int32_t>(InstallStateCode::Complete)));
    return;
  }
  // Read at start so a path typed into the edit, not only a browsed one, is used.
  if (install_path_edit) install_path = install_path_edit->GetText();
  g.install_dir = install_path;
  // The data folder is a fixed-name folder in the install folder's parent: "D:\Games\App" puts it
  // under "D:\Games", and a folder at a drive root puts it at that root.
  g.data_dir = platform::JoinWindowsPath(ParentFolder(g.install_dir), "QuenlixData");
  g.component_dir = platform::JoinWindowsPath(g.data_dir, "Component");
  if (desktop_link_option) g.SetCreateDesktopLink(desktop_link_option->IsSelected() ? 1u : 0u);
  if (start_menu_option) g.SetCreateStartMenuLink(start_menu_option->IsSelected() ? 1u : 0u);
  if (auto_start_option) g.SetAutoStartMarket(auto_start_option->IsSelected() ? 1u : 0u);
  // The window handle goes to the state as a 32-bit signed value.
  if (g.install_ui == 1) SendInstallerState("start_install", g.sdk_product, static_cast<int32_t>(handle()));
  StartInstallThread();

  // Read back from the config just written; an option without a control that the config leaves
  // unset is reported disabled here, though InitWindow would have shown it selected.
  ReportParams params{{"setup_create_start_menu_link", Setup(g.create_start_menu_link().value_or(0) != 0)},
                      {"setup_create_desktop_link", Setup(g.create_desktop_link().value_or(0) != 0)},
                      {"setup_auto_start_market", Setup(g.auto_start_market().value_or(0) != 0)}};
  ReportClickEvent(kStartCard, "install_btn", params);
  // Nanoseconds on the start card, divided down to milliseconds.
  ReportInstallerStage(4, false, 0, (SteadyNowNs() - start_card_shown_at) / 1'000'000);
  const DiskInfo disk = GetDirectoryDiskInfo(g.install_dir);
  // Whether the install went to the default drive comes from comparing the chosen disk's root with
  // install_drive.
  ReportInstallToDisk(disk.root, disk.ssd, disk.enough, disk.root == g.install_drive, g.install_config.app_id.value_or(""),
                      std::to_string(disk.free));
}

void InstallWindow::FinishInstall() {
  // The same launch condition as the complete card's, for the path that shows no card.
  if (GetGConfig().install_config.pullup_type.value_or(0) != 0) LaunchStoreAtEnd();
  StopInstallOnce();
}

// ---- the click and timer dispatch --------------------------------------------------------------------

void InstallWindow::HandleUiNotify(ui::Notification& n) {
  ui::Control* s = n.sender;
  if (n.type == "timer") {
    // Timers are told apart by id and by the control they were set on.
    if (n.wparam == static_cast<uint64_t>(carousel_timer_id) && s == installing_card) {
      ShowCarouselImage(carousel_index + 1);
    } else if (n.wparam == static_cast<uint64_t>(space_timer_id) && s == left_space_label) {
      RefreshSpaceInfo();
    }
    return;
  }
  if (n.type != "click" || !s) return;
  ReportParams none;
  if (s == close_btn) {
    Close(1);
  } else if (s == mini_btn) {
    ReportClickEvent(card_state.id, "mini_btn", none);
    Minimize();
  } else if (s == install_btn) {
    // Disabled before starting, so a second click in the meantime cannot reach StartInstall.
    install_btn->SetEnabled(false);
    StartInstall();
  } else if (s == agreement_label) {
    OpenUserAgreement();
  } else if (s == policy_label) {
    OpenPrivacyPolicy();
  } else if (s == expand_btn || s == expand_label) {
    ReportClickEvent(kStartCard, "expand_btn", none);
    // Toggles between the start and custom cards; from any other card the target is the start
    // card.
    SwitchCard(card_state.id, card_state.id == kStartCard ? kCustomInstallCard : kStartCard, false);
  } else if (s == browse_btn) {
    BrowseInstallFolder();
  } else if (s == authorize_option) {
    OnAuthorizeOptionChanged();
  } else if (s == start_menu_option) {
    OnStartMenuOptionClick();
  } else if (s == desktop_link_option) {
    OnDesktopLinkOptionClick();
  } else if (s == auto_start_option) {
    OnAutoStartOptionClick();
  } else if (s == feedback_icon || s == feedback_label) {
    ShowFeedbackTipBox(handle(), card_state.id, SupportGroupLink());
    ReportClickEvent(kInstallingCard, s == feedback_icon ? "feedback_icon" : "feedback_label", none);
  } else {
    // Any remaining click is matched against the carousel buttons, whose index selects the image;
    // unmatched clicks do nothing.
    for (size_t i = 0; i < carousel_btns.size(); ++i) {
      if (s == carousel_btns[i]) ShowCarouselImage(i);
    }
  }
}
