// The installer window: the windowed front end of an install run. One skinned window with four cards
// (start, custom install, installing, completion) and modal message boxes; it starts the install thread
// when the user clicks the install button, turns the engine's and the store's records into texts and
// progress, and carries the window-message hand-shake between a newer (child) and an older (parent)
// installer during the engine's self-update.
//
// It is both the window (`InstallUI`) and the engine's notification target (`InstallWrapper`). It lives
// as a shared object: `InstallWindow::Create` builds it; the start-up registers it on the bus.
//
// Threads: the window, its controls and every handler below run on the UI thread (the thread that
// builds the window and calls `Exec`). Other threads (the install thread, the bus handlers, the
// environment-check poll, the store-exit watcher, the background fetch) reach it only by posting to its
// handle (`PostInstallCtrl`, `PostAppInstallCtrl`, the messages below); a post to a window that is gone
// fails harmlessly and frees its record.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/disk_util.h"
#include "tool/app_detail.h"
#include "tool/install_notify.h"
#include "ui/window.h"
#include "wrapper/install_ui.h"
#include "wrapper/install_wrapper.h"

// The installer's custom window messages. Their payload travels in wparam or as a posted record;
// lparam is 0.
inline constexpr uint32_t kMsgInstallCtrl = ui::kMsgUser + 16;          // 0x0410: an InstallStateCtrl
inline constexpr uint32_t kMsgAppInstallCtrl = ui::kMsgUser + 17;       // 0x0411: an InstallerAppInstallState
inline constexpr uint32_t kMsgBackgroundInfoReady = ui::kMsgUser + 18;  // 0x0412: support group fetched
inline constexpr uint32_t kMsgChildInstaller = ui::kMsgUser + 20;       // 0x0414: newer installer to older one
// The store-exit watcher asks the UI thread to switch to the completion card (this process only).
inline constexpr uint32_t kMsgStoreExited = ui::kMsgUser + 21;          // 0x0415
// The app-detail fetch has stored the app's details or its icon for the UI thread (this process only).
inline constexpr uint32_t kMsgAppDetailFetched = ui::kMsgUser + 22;     // 0x0416

// The card ids.
inline constexpr char kStartCard[] = "install_start_card";
inline constexpr char kCustomInstallCard[] = "custom_install_card";
inline constexpr char kInstallingCard[] = "installing_card";
inline constexpr char kCompleteCard[] = "install_complete_card";

// The display name of a component type (0-14; others are empty).
std::string ComponentDisplayName(int32_t component_type);

// The picture to use for an app's own resource `app_file` ("img/...png"), else `default_file`: the
// app's outer resource written by an older installer, else the skin's app picture, else the default.
std::string ResolveResourcePath(const std::string& app_file, const std::string& default_file);

// Body of the carousel thread: downloads the configured carousel pictures into the temporary
// resources folder and marks each fetched one in GConfig's carousel list. It never touches the window.
// A stop request ends it early (the window is going away).
void PrepareCarouselImages(std::stop_token stop);

// Body of the store-exit watcher: waits until the store's process "QuenlixStore.exe" has ended (first
// look after 10 s, then every 5 s), then asks the window (by its handle, kMsgStoreExited) to switch to
// the completion card. A stop request ends the wait without asking; a window that is gone ignores it.
void WatchStoreExit(ui::WindowHandle window, std::stop_token stop);
// The watcher's pause before its loop and before each look (5 s and 5 s); tests shorten them.
void SetStoreExitWatchTimingForTesting(std::chrono::milliseconds first_pause, std::chrono::milliseconds period);

class InstallWindow : public InstallUI, public InstallWrapper, public std::enable_shared_from_this<InstallWindow> {
 public:
  // Builds the window object and starts its support-group fetch (which holds it weakly).
  static std::shared_ptr<InstallWindow> Create();

  InstallWindow();
  ~InstallWindow() override;

  static constexpr char kWindowClassName[] = "quenlix_install";
  static constexpr char kSkinFile[] = "quenli_install_ui.xml";
  const char* GetWindowClassName() const { return kWindowClassName; }
  const char* GetSkinFile() const { return kSkinFile; }

  // ---- the window side ----------------------------------------------------------------------------
  // Creates and runs the window; returns when it has closed (or at once when nothing is left to do).
  void Exec() override;
  void InitWindow() override;
  void NotifyBackgroundInfoReady() override;
  void RefreshMainButton(bool enabled) override;
  void SetMainButtonEnabled(bool enabled) override;
  bool HandleInstallerMessage(ui::Message& message) override;
  void HandleUiNotify(ui::Notification& notification) override;
  void OnAuthorizeOptionChanged() override;

  // ---- the notification side (any thread posts; the UI thread handles) ----------------------------
  void PostInstallCtrl(const InstallStateCtrl& ctrl) override;
  void PostAppInstallCtrl(const InstallerAppInstallState& state) override;
  NotifyWindowHandle GetNotifyWindow() override;
  void OnInstallCtrl(const InstallStateCtrl& ctrl) override;
  void OnAppInstallCtrl(const InstallerAppInstallState& state) override;
  // The window's stop routine (hide, remove the continue task, release the instance lock, the frame's
  // stop task once per process, close); from any thread.
  void StopInstallOnce() override;
  void CancelWithoutWindow() override;

  // ---- cards, the start card, the start of the installation -----------------------------------------
  void SwitchCard(std::string_view from, std::string_view to, bool legacy);
  void ShowStartUI();
  void StartInstall();
  void FinishInstall();
  // Parent side of the self-update hand-over: a child that this run's engine started has taken over.
  void OnChildInstallerNotifyWindowClose();
  // Child side: tells the parent installer (its handle from the command line) that this one runs.
  void NotifyParentInstaller();

  // ---- progress and results -------------------------------------------------------------------------
  // States 100 and 101 of the engine.
  void OnInstallFailed();
  // The name the store's app-install texts show.
  std::string AppInstallName(const InstallerAppInstallState& state) const;

  // ---- the custom-install card, disk checks and the install button ----------------------------------
  void InitSpaceInfo();
  DiskInfo GetDirectoryDiskInfo(const std::string& folder) const;
  std::string FormatLeftSpaceText(const std::string& folder) const;
  void RefreshSpaceInfo();
  void BrowseInstallFolder();
  void OnStartMenuOptionClick();
  void OnDesktopLinkOptionClick();
  void OnAutoStartOptionClick();
  void SetInstallButtonState(bool enabled);
  // Whether the run installs one of the two listed apps, whose install button also needs disk space.
  static bool IsSpaceCheckedApp();

  // ---- carousel, pictures and app details ----------------------------------------------------------
  void ShowFirstCarouselImage();
  void ShowCarouselImage(uint64_t n);
  void PrepareAppLogo();
  void UpdateLogoCard(std::string_view card_id);
  // Starts the fetch of the app's details and icon on `app_detail_thread` and waits a short, bounded
  // time for the details, so that a window whose services answer shows the app's name from its first
  // frame; what comes later (the icon always) is applied on the UI thread when it arrives.
  void FetchAppDetail();
  // Applies what the fetch has stored and not yet applied (UI thread).
  void ApplyFetchedAppDetail();

  // ---- completion, environment check and store hand-over --------------------------------------------
  void InstallComplete();
  // True when the result is to be discarded (no check asked for, or not the first result).
  bool HandleCheckEnvironmentResult(int32_t state);
  // States 9 to 12 (each first asks HandleCheckEnvironmentResult).
  void OnCheckEnvironmentResult(const InstallStateCtrl& ctrl);
  // States 11 and 12.
  void OnCheckEnvironmentFailed(const InstallStateCtrl& ctrl);

  // The card on screen.
  const CardState& current_card() const { return card_state; }

  // The folder dialog of the browse button: returns the chosen folder as a Windows path, nothing when
  // the user cancelled. Tests put their own chooser in place; an empty function restores the dialog.
  using FolderChooser = std::function<std::optional<std::string>(InstallWindow& window)>;
  static void SetFolderChooserForTesting(FolderChooser chooser);

 protected:
  // 1. Controls found by name in InitWindow (not owned; null when the skin lacks one).
  ui::Control* mini_btn = nullptr;
  ui::Control* display_card = nullptr;
  ui::Control* main_display_card = nullptr;
  ui::Control* main_logo_card = nullptr;
  ui::Control* app_logo_card = nullptr;
  ui::Control* app_label = nullptr;
  ui::Control* app_install_name_label = nullptr;
  ui::Control* app_install_tips_label = nullptr;
  ui::Control* installing_display_card = nullptr;
  // 2. The carousel picture shown (0-3) and the four carousel buttons.
  uint64_t carousel_index = 0;
  std::array<ui::Control*, 4> carousel_btns{};
  // 3. Timers.
  int32_t carousel_timer_id = 1;
  int32_t space_timer_id = 2;
  int32_t carousel_period_ms = 5000;
  int32_t space_period_ms = 3000;
  // 4. Controls of the start, custom-install and installing cards.
  ui::Control* expand_btn = nullptr;
  ui::Control* expand_label = nullptr;
  ui::Control* custom_install_card = nullptr;
  ui::Control* options_panel = nullptr;
  ui::Control* browse_label = nullptr;
  ui::Control* browse_layout = nullptr;
  ui::Control* install_path_edit = nullptr;
  ui::Control* need_space_label = nullptr;
  ui::Control* left_space_label = nullptr;
  ui::Control* space_info_layout = nullptr;
  ui::Control* disk_label = nullptr;
  ui::Control* browse_btn = nullptr;
  ui::Control* start_menu_option = nullptr;
  ui::Control* desktop_link_option = nullptr;
  ui::Control* auto_start_option = nullptr;
  ui::Control* feedback_icon = nullptr;
  ui::Control* feedback_label = nullptr;
  // 5. Set once InitWindow has bound every control (or the window is going away without one).
  std::mutex ui_ready_mutex;
  std::condition_variable ui_ready_cv;  // with ui_ready_mutex
  bool ui_ready = false;                // guarded by ui_ready_mutex
  bool ui_abandoned = false;            // guarded by ui_ready_mutex: the window ends; stop waiting
  // 6. The environment-check poll thread (its destruction requests the stop and joins), and whether
  //    the first check result has been acted on.
  std::unique_ptr<std::jthread> env_check_poll;
  bool env_check_handled = false;
  // 7. The app's icon (a Windows path, empty), whether the install disk has the required space, and the
  //    install folder the custom card shows (a Windows path).
  std::string app_icon_path;
  bool space_enough = true;
  std::string install_path;

  // 8. What the app-detail fetch found, for the UI thread. Guarded by ui_ready_mutex (with ui_ready,
  //    so that a result stored before the controls are bound is applied by InitWindow and one stored
  //    after is posted).
  bool app_detail_done = false;                   // the details request has ended
  std::optional<AppDetail> fetched_app_detail;    // details not yet applied
  std::optional<std::string> fetched_app_icon;    // icon path (empty: none) not yet applied
  // The start card shows the app's outer logo, which a fetched icon does not replace.
  bool outer_logo_shown = false;

  // Owned background threads: the carousel download, the support-group fetch, the store-exit watcher,
  // the app-detail fetch. Each is asked to stop and joined when the window ends; none touches the
  // window but through its handle and the fields above.
  std::jthread app_detail_thread;
  std::jthread carousel_thread;
  std::jthread background_info_thread;
  std::jthread store_exit_thread;
  // The install thread has been started (StartInstall runs at most once per window).
  bool install_started = false;
  // The install button has been given its pictures (once per window).
  bool install_btn_images_set = false;

 private:
  void BindControls();
  void StartBackgroundInfo();
  void SetUiReady(bool abandoned);
  void ApplyAppDetail(const AppDetail& detail);
  void ApplyAppIcon(const std::string& icon_path);
  // The SDK's page says "运行" for apps of type 2 and 3.
  void UpdateActionWord();
};

// The front end for a windowed run, for the start-up's choice of front end (registered as the window
// factory of wrapper/install_wrapper.h); none without a display.
std::shared_ptr<InstallWrapper> MakeInstallWindowFrontEnd();
