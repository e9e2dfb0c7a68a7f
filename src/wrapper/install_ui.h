// The window side of the installer window: what every installer window needs whatever its cards are
// (the controls of the start and installing cards, closing with the quit confirmation, the installing
// lock of the close button with its safety timer, the window's stop routine, the terms links, the
// authorisation option) and small helpers of the windows. The installer window derives from it and
// wires the hooks to the front-end frame and the install engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tool/store_launch.h"  // CtrlCodeFlags and its JSON form
#include "ui/window.h"

// What the window base needs of the run behind it. Unset hooks do nothing (and count no components).
struct InstallUiHooks {
  std::function<bool()> stop_requested;             // the front end's stop has begun
  std::function<void()> stop_install_task;          // the frame's stop task, once per process
  std::function<size_t()> component_count;          // components of the engine's list; 0 without one
  std::function<void()> uninstall;                  // runs the product's uninstaller and waits
  std::function<void()> launch_market_install_app;  // hands the store the install-and-notice link
  std::function<void()> remove_continue_task;       // removes the continue-install task (user stop)
  std::function<void()> release_instance_mutex;     // releases the installer's single-instance lock
  std::function<bool()> run_completed;              // the engine has completed the run
};

struct CardState {
  std::string id;  // the card on screen
  bool legacy = false;
};

// "%.2f %s" with B, KB, MB, GB or TB in steps of 1024 (1,536 bytes: "1.50 KB").
std::string FormatByteSize(uint64_t bytes);
// Whether the store accepts the device check: not installed, or its version is 3.0.91.0 or newer.
bool IsMainVersionSupported();

class InstallUI : public ui::Window {
 public:
  static constexpr int kInstallingTimerId = 101010;

  explicit InstallUI(InstallUiHooks hooks);
  ~InstallUI() override;

  // The operations the installer window supplies.
  virtual void NotifyBackgroundInfoReady() {}
  virtual void RefreshMainButton(bool enabled) { (void)enabled; }
  virtual void SetMainButtonEnabled(bool enabled) { (void)enabled; }
  virtual bool HandleInstallerMessage(ui::Message& message) = 0;
  virtual void HandleUiNotify(ui::Notification& notification) = 0;
  virtual void OnAuthorizeOptionChanged();

  // Binds the base's controls; the installer window calls it from its InitWindow.
  void InitControls();
  // The begin (true) and end (false) of the install stage: the close button is hidden and closing is
  // refused meanwhile; the safety timer (components x 20 s, at least 20 s) ends that at the latest.
  void SetInstalling(bool installing);
  bool installing() const { return installing_; }
  // The quit confirmation over this window; true when the user confirmed.
  bool ConfirmQuit(std::string_view card_id);
  // The window's stop routine; any thread, any number of times: the first call stops the run and
  // closes the window (on the UI thread), later calls do nothing.
  void StopInstallOnce();
  void OpenUserAgreement();
  void OpenPrivacyPolicy();

  // The support channel (written by the background fetch, read by the dialogs).
  void SetSupportGroup(std::string number, std::string link);
  std::string SupportGroupLink() const;

  bool OnClose(uint64_t result) override;
  void Notify(ui::Notification& notification) override;
  bool HandleMessage(ui::Message& message) override;

 protected:
  InstallUiHooks hooks_;
  ui::Control* main_card = nullptr;
  ui::Control* close_btn = nullptr;
  ui::Control* install_start_card = nullptr;
  ui::Control* install_btn = nullptr;
  ui::Control* authorize_option = nullptr;
  ui::Control* agreement_label = nullptr;
  ui::Control* policy_label = nullptr;
  ui::Control* installing_card = nullptr;
  ui::Control* installing_precent_label = nullptr;
  ui::Control* installing_progress = nullptr;
  CardState card_state;
  std::string display_name;
  double progress_scale = 0;
  bool legacy_mode = false;
  std::string action_word = "安装";
  bool store_installs_app = false;
  int64_t start_card_shown_at = 0;

 private:
  void RunStopRoutine();

  mutable std::mutex support_mutex_;
  std::string support_number_, support_link_;
  bool installing_ = false;
  bool installing_timer_started_ = false;
  bool stop_routine_ran_ = false;
  bool closing_for_stop_ = false;
  std::atomic<bool> stop_posted_{false};
  std::thread::id ui_thread_;
};
