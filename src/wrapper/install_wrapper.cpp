#include "wrapper/install_wrapper.h"

#include "base/never_destroyed.h"

#include "common/log/install_logger.h"
#include "common/product/store_settings.h"
#include "config/global_config.h"
#include "impl/shortcuts.h"
#include "install_report/install_events.h"
#include "tool/store_launch.h"
#include "ui/window.h"
#include "wrapper/message_box.h"

namespace {

// The process-wide once-only guard of the stop task, shared by every front end. A mutex and a flag
// rather than a once_flag so that concurrent callers wait for the first one and tests can reset it.
std::mutex g_stop_mutex;
bool g_stop_done = false;  // guarded by g_stop_mutex

// The factory slot is built on first use, so a registration from another file's static initialisation
// finds it whatever order the objects were linked in.
struct WindowFactorySlot {
  std::mutex mutex;
  WindowFrontEndFactory factory;  // guarded by mutex
};
WindowFactorySlot& WindowFactory() {
  static base::NeverDestroyed<WindowFactorySlot> slot;
  return *slot;
}

void ReportCommonAction(const char* state) {
  ReportParams params{{"state", state}};
  FillInstallCommonParams(params);
  SendReport("common_action", params);
}

void ReportQzError() {
  ReportParams params;
  ReportErrorEvent(params);
}

}  // namespace

void ResetStopOnceForTesting() {
  std::lock_guard lock(g_stop_mutex);
  g_stop_done = false;
  ui::AllowModalLoopsForTesting();
}

InstallWrapper::~InstallWrapper() {
  // Every executed front end has joined or detached its thread in StopInstallOnce; a front end that
  // was never stopped must not take the process down with a joinable thread.
  if (install_thread_.joinable()) install_thread_.detach();
}

void InstallWrapper::SetEngine(std::shared_ptr<InstallImpl> engine) { engine_ = std::move(engine); }

bool InstallWrapper::StartInstallThread() {
  std::lock_guard lock(install_thread_mutex_);
  if (!engine_ || install_thread_.joinable() || stop_requested_.load() != 0) return false;
  std::shared_ptr<InstallImpl> engine = engine_;
  install_thread_ = std::thread([engine] { engine->Main(); });
  return true;
}

void SetWindowFrontEndFactory(WindowFrontEndFactory factory) {
  WindowFactorySlot& slot = WindowFactory();
  std::lock_guard lock(slot.mutex);
  slot.factory = std::move(factory);
}

std::shared_ptr<InstallWrapper> MakeWindowFrontEnd() {
  WindowFrontEndFactory factory;
  {
    WindowFactorySlot& slot = WindowFactory();
    std::lock_guard lock(slot.mutex);
    factory = slot.factory;
  }
  return factory ? factory() : nullptr;
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  if (!engine_) return;
  const GConfig& g = GetGConfig();
  if (ctrl.app_id.value_or("") != g.install_config.app_id.value_or("")) return;
  if (ctrl.source.value_or("") != g.sdk_product) return;
  switch (ctrl.code) {
    case 0:
      engine_->Resume();
      QLOG("[user-ctrl] resume");
      break;
    case 1:
      engine_->Pause();
      QLOG("[user-ctrl] pause");
      break;
    case 2:
      StopInstallOnce();
      QLOG("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void InstallWrapper::StopInstallOnce() { RunStopTaskOnce(); }

bool InstallWrapper::RunCompleted() const {
  return engine_ && engine_->state() == static_cast<int32_t>(InstallStateCode::Complete);
}

void InstallWrapper::MarkCancelled() const {
  if (RunCompleted()) return;
  GetGConfig().UpdateResult([](RunResult& r) {
    if (r.error_code == 0) r.error_code = static_cast<int32_t>(InstErrorCode::Cancelled);
  });
}

void InstallWrapper::Cancel() {
  MarkCancelled();
  StopInstallOnce();
}

void InstallWrapper::CancelWithoutWindow() {
  MarkCancelled();
  RunStopTaskOnce();
}

void InstallWrapper::RunStopTaskOnce() {
  std::lock_guard lock(g_stop_mutex);
  if (g_stop_done) return;
  g_stop_done = true;
  StopInstallTask();
}

void InstallWrapper::StopInstallTask() {
  // From here on no box waits for the user: one that the run's end would open (the failure box of a
  // cancelled run) is left out, and what it leads to goes on without it.
  ui::RefuseModalLoops(kDialogClose);
  stop_requested_.exchange(1);
  OnStopRequested();
  if (engine_) engine_->Stop();
  // Taken after the stop request: a start that has not begun yet sees it and starts nothing; one that
  // has begun has its thread in place before this looks at it.
  std::lock_guard thread_lock(install_thread_mutex_);
  if (!install_thread_.joinable()) return;
  if (engine_) {
    std::unique_lock lock(engine_->state_mutex());
    const bool finished = engine_->WaitUntilFinished(lock, std::chrono::steady_clock::now() + kEngineStopWait);
    lock.unlock();
    if (finished) {
      QLOG("install_task exit, success");
      install_thread_.join();
      return;
    }
  }
  bool forced = false;
  int32_t code_before = 0;
  GetGConfig().UpdateResult([&](RunResult& r) {
    code_before = r.error_code;
    if (r.error_code == 0 || r.error_code == static_cast<int32_t>(InstErrorCode::Cancelled)) {
      r.error_code = static_cast<int32_t>(InstErrorCode::ForcedExit);
      forced = true;
    }
  });
  QLOG("install_task exit, error_code: {}", code_before);
  if (forced) ReportQzError();
  // The engine is shared with its thread, so what the thread uses outlives this front end.
  install_thread_.detach();
}

void InstallSilent::Exec() {
  ReportCommonAction("start");
  // A product already in place is complete at once. An engine present all the same is the repair run
  // of a windowed request that this front end stands in for: it runs like any other.
  if (IsStoreInstalled() && !engine_) {
    PostInstallCtrl(InstallStateCtrl(static_cast<int32_t>(InstallStateCode::Complete)));
    return;
  }
  if (!StartInstallThread()) NotifyFinished();
  {
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [this] { return stop_requested_.load() != 0; });
  }
  StopInstallOnce();
  // Shortcuts belong to a product that was installed: a failed, cancelled or handed-over run makes none.
  if (GetGConfig().install_action != 1 && GetGConfig().error_code() == 0 && engine_ &&
      engine_->state() == static_cast<int32_t>(InstallStateCode::Complete)) {
    CreateShortcutsAtEnd();
  }
}

void InstallSilent::OnInstallCtrl(const InstallStateCtrl& ctrl) {
  // A silent run's progress, for whoever watches the log: one line per state or whole percent.
  const int32_t percent = static_cast<int32_t>(ctrl.percent.value_or(-1));
  const int32_t key = ctrl.state * 1000 + percent;
  if (last_logged_.exchange(key) != key) QLOG("[silent] state {} percent {}", ctrl.state, percent);
  switch (static_cast<InstallStateCode>(ctrl.state)) {
    case InstallStateCode::Complete:
      ReportCommonAction("complete");
      if (GetGConfig().install_config.pullup_type.value_or(0) != 0) LaunchStoreAtEnd();
      NotifyFinished();
      break;
    case InstallStateCode::Error:
    case InstallStateCode::Cancelled:
      ReportQzError();
      NotifyFinished();
      break;
    case InstallStateCode::InstanceLocked:
    case InstallStateCode::HandedOver:
      NotifyFinished();
      break;
    default:
      break;
  }
}

void InstallSilent::NotifyFinished() {
  std::lock_guard lock(mutex_);
  stop_requested_.exchange(1);
  finished_cv_.notify_all();
}

void CreateShortcutsAtEnd() {
  const GConfig& g = GetGConfig();
  const RegistryMark mark(kDesktopLinkMarkName);
  const auto desktop = g.create_desktop_link().value_or(0);
  if (g.link_options_chosen && desktop == 0) {
    mark.SetMarked();
  } else if (!mark.IsMarked() && desktop == 1) {
    CreateDesktopShortcutAndMark();
  }
  if (g.create_start_menu_link().value_or(0) == 1) CreateStoreShortcut(&CreateStartMenuShortcut, 4);
}

void LaunchStoreAtEnd() {
  const GConfig& g = GetGConfig();
  std::string link;
  bool ok = false;
  const std::string& protocol = g.install_config.client_pseudo_protocol.value_or("");
  if (!protocol.empty()) {
    link = protocol;
    ok = LaunchMarketEx(link, g.install_config.pullup_type.value_or(0) != 1);
  } else if (HasAppToInstall()) {
    ok = LaunchMarketWithApp(link);
  } else {
    ok = LaunchMarketWindowActive(link);
  }
  ReportLaunchStore(ok, link);
}
