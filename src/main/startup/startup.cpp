#include "main/startup/startup.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <mutex>

#include "common/firewall_rule.h"
#include "common/instance_lock.h"
#include "common/log/install_logger.h"
#include "common/module_version.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/security_util.h"
#include "common/string_util.h"
#include "common/sysinfo/system_probe.h"
#include "config/global_config.h"
#include "download/curl_setup.h"
#include "feedback/crash_report.h"
#include "feedback/feedback.h"
#include "impl/install.h"
#include "impl/reinstall.h"
#include "install_report/cgi_report_sink.h"
#include "install_report/env_status.h"
#include "install_report/install_events.h"
#include "install_report/report_system.h"
#include "install_report/reporter.h"
#include "ipc/ipc_manager.h"
#include "ipc/quality_monitor.h"
#include "platform/command_line_rules.h"
#include "platform/file.h"
#include "platform/resources.h"
#include "platform/stop_signals.h"
#include "report/tallyo_client.h"
#include "report/transport_mgr.h"
#include "tool/app_detail.h"
#include "tool/auto_continue_install.h"
#include "tool/pmo_recall.h"
#include "ui/skin.h"
#include "ui/window_handle.h"
#include "ui/window.h"
#include "wrapper/message_box.h"

namespace startup {

namespace {

constexpr int32_t kClientInstaller = 10008;
constexpr int32_t kClientInstallerDownloader = 10011;
// How long the shutdown waits for the environment-status report before it stops the report system.
constexpr int kEnvStatusJoinMs = 5000;
// The bound on the whole shutdown: its steps have bounds of their own (the bus's workers, the
// environment-status report, the SDK's transport), and past this the process ends with its result code
// whatever still hangs.
constexpr std::chrono::seconds kShutdownLimit{30};
// How long a process that ends at once waits for its last log lines to reach the file.
constexpr std::chrono::milliseconds kLogFlushLimit{2000};
// How long the shutdown waits for the machine-state refresh once it has been told to stop: the refresh
// is woken from its pause and skips what it has not begun, so only a registry call under way is waited
// for (a registry held by another process answers within its busy time-out).
constexpr int kMachineStateStopMs = 5000;

// Runs the shutdown under its bound.
void UninitializeWithin(std::chrono::seconds limit) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (done_cv.wait_for(lock, limit, [&] { return done; })) return;
    const int code = GetGConfig().error_code();
    std::fprintf(stderr, "QuenlixInstaller: the shutdown took longer than %llds; exiting with %d\n",
                 static_cast<long long>(limit.count()), code);
    std::_Exit(code);
  });
  Uninitialize();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  guard.join();
}

// The start time of the run (steady clock, ns), taken just after the report system starts.
std::atomic<int64_t> g_start_ns{0};
// What this process set up, so that the shutdown undoes only its own work: a second instance never
// removes the first one's firewall rule or touches its bus registration.
bool g_firewall_rule_added = false;  // main thread only
bool g_crash_report_installed = false;  // main thread only
bool g_report_started = false;       // main thread only
std::once_flag g_ipc_stop_once;
bool g_ipc_started = false;  // main thread only

std::string ShortenPseudoProtocol(const std::string& text) {
  const auto colon = text.find(':');
  const std::string scheme = colon == std::string::npos ? std::string() : text.substr(0, colon);
  return fmt::format("<{}: {} bytes>", scheme.empty() ? "text" : scheme, text.size());
}

std::string QuoteForLog(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

FrontEndKind ChooseFrontEnd(int32_t install_mode, bool store_partially_installed) {
  return install_mode == 2 && !store_partially_installed ? FrontEndKind::kSilent : FrontEndKind::kWindow;
}

EngineKind ChooseEngine(bool store_installed, bool store_fully_installed, int32_t ctrl_flags) {
  if (!store_installed) return EngineKind::kInstall;
  if (store_fully_installed) return EngineKind::kNone;
  if (ctrl_flags & kCtrlRelateEngine) return EngineKind::kNone;
  return EngineKind::kReinstall;
}

std::shared_ptr<InstallWrapper> MakeFrontEnd(FrontEndKind kind) {
  if (kind == FrontEndKind::kWindow) {
    if (auto window = MakeWindowFrontEnd()) return window;
    QLOG("the installer window is not part of this build: the run goes on without a window");
  }
  return std::make_shared<InstallSilent>();
}

std::string CommandLineForLog(const std::vector<std::string>& argv) {
  static constexpr std::string_view kOption = "--pseudo-protocol";
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (i > 0 && argv[i - 1] == kOption) {
      arg = ShortenPseudoProtocol(arg);
    } else if (arg.starts_with(std::string(kOption) + "=")) {
      arg = std::string(kOption) + "=" + ShortenPseudoProtocol(arg.substr(kOption.size() + 1));
    }
    if (!out.empty()) out += ' ';
    out += QuoteForLog(arg);
  }
  // The log is UTF-8 text: bytes of the command line that are no UTF-8 become U+FFFD.
  return ToValidUtf8(out);
}

void SaveSvid(const std::string& device_id) {
  const std::string key = MultiInst::Instance().GetEnvKey();
  // The run goes on without the device id: it is only kept for the product's other programs.
  WriteRegistryStringOrLog(platform::HKEY_LOCAL_MACHINE, key, "svid", device_id);
  WriteRegistryStringOrLog(platform::HKEY_CURRENT_USER, key, "svid", device_id);
}

void RemoveInstallResources() { platform::RemoveTree(GetTempSubdir(kTempInstallResources)); }

LockedBoxText LockedBoxTextFor(std::string_view sdk_product) {
  if (sdk_product == "Keelbox") return {"提示", "检测到Pomaro引擎已在运行中，请稍候"};
  return {"下载提示", "检测到有另一安装进程运行中。"};
}

namespace {

// A windowed run that found another installer tells the user so, over no window of its own, and
// brings the other installer's window forward when it has one.
void TellAnotherInstallerRuns(const GConfig& g) {
  if (!ui::Initialize()) {
    QLOG("no display: the message that another installer runs is not shown");
    return;
  }
  const LockedBoxText text = LockedBoxTextFor(g.sdk_product);
  const SupportGroupInfo support = DefaultSupportGroupInfo();
  // The box's feedback link joins the support group (its number is in the join link).
  ShowTinyMessageBox(0, "existing_install_card", "none_card", text.title, text.text, support.link, "确认", "");
  const ui::WindowHandle other = ui::FindWindow(g.sdk_product == "Keelbox" ? "quenlix_install_sdk" : "quenlix_install");
  if (other == 0) return;
  // The other installer's window is shown in its normal state and brought to the front: a window of
  // another process is asked to by a posted message.
  if (!ui::BringWindowToFront(other)) QLOG("the running installer's window {} could not be brought forward", other);
}

}  // namespace

namespace {

// The skin archive the build embeds in the program (resource ZIPRES 102).
constexpr int kSkinArchiveResourceId = 102;

std::optional<std::span<const uint8_t>> ProgramSkinArchive() {
  return platform::FindResource(platform::CurrentModule(), "ZIPRES", kSkinArchiveResourceId);
}

}  // namespace

bool Initialize() {
  InstallLogger::Instance().OpenOnce("quenlix_install", std::ios::app);
  QLOG("[cmd]: {}", CommandLineForLog(platform::CurrentProcessArgv()));
  QLOG("[Architecture]: {}", GetArchitectureName(false));
  MultiInst::Instance().Init("Quenlix");
  // The app-detail service answers GConfig's disk figure; its requests (the first of the run) report
  // their timing, which the report front keeps until its worker exists.
  UseAppDetailServiceForStartup();
  quenlix_report::InstallCgiMonitorReportSink();
  GConfig& g = GetGConfig();
  TakeContinueInstallTask(g);
  g.InitConfiguration();

  InitReportSystem();
  g_report_started = true;
  g_start_ns = SteadyNowNs();
  ReportInstallerStage(0, true, 0, 0);
  if (!feedback::InstallCrashReport()) QLOG("the crash report could not be installed");
  g_crash_report_installed = true;
  // The windows' skins are this program's skin archive; a newer installer that takes over the run gets
  // its window pictures from it too.
  const auto skins = ProgramSkinArchive();
  if (!skins || !ui::Resources::SetArchive(*skins)) QLOG("the program's skin archive could not be read");
  SetSkinArchiveSource(&ProgramSkinArchive);
  ConnectFrontEndServices();

  // The single-instance lock comes before anything machine-wide: a second instance leaves the first
  // one's channel values, firewall rule and bus registration alone.
  if (!IsStoreInstalled()) {
    const uint64_t channel = g.install_config.channel_id.value_or(0);
    if (AcquireInstallerMutex(channel, g.install_action, IsProcessElevated())) {
      QLOG("another installer is running (channel {}, action {})", channel, g.install_action);
      g.SetError(InstErrorCode::InstanceExists);
      if (!IsSilentInstall()) TellAnotherInstallerRuns(g);
      ReportParams params;
      ReportErrorEvent(params);
      return false;
    }
    g.WriteChannelValues();
  }
  EnsureFirewallRule(kInstallerFirewallRuleName, GetRunningExecutablePath());
  g_firewall_rule_added = true;
  // The bus's statistics belong to this instance's own product key (multi-instance mode has one).
  ipc::SetStatisticsStore(std::make_shared<ipc::RegistryStatisticsStore>(MultiInst::Instance().base_key()));
  ipc::Initialize(g.install_action == 1 ? kClientInstallerDownloader : kClientInstaller);
  g_ipc_started = true;
  RemoveInstallResources();
  return true;
}

void Uninitialize() {
  if (g_report_started) {
    // The next run refreshes the machine states that this one did not get to.
    if (!StopMachineStateRefresh(kMachineStateStopMs)) QLOG("the machine-state refresh did not end in time");
    const int64_t duration_ms = (SteadyNowNs() - g_start_ns.load()) / 1'000'000;
    ReportInstallerStage(0, false, 0, duration_ms);
  }
  if (g_ipc_started) std::call_once(g_ipc_stop_once, [] { ipc::Uninitialize(true); });
  if (g_firewall_rule_added) RemoveFirewallRule(kInstallerFirewallRuleName);
  feedback::StopDiagnosisJobs();
  if (!JoinEnvStatusThread(kEnvStatusJoinMs)) QLOG("the environment-status report did not end in time");
  if (g_report_started) {
    quenlix_report::Reporter::Instance().StopWorker();
    TransportMgr::Instance().Stop();
  }
  if (g_crash_report_installed) feedback::UninstallCrashReport();
  InstallLogger::Instance().Close();
}

int RunInstaller() {
  // Before any thread can make a request.
  download::EnsureCurlGlobalInit();

  // A stop request before the front end exists is kept and honoured as soon as it does; meanwhile it
  // ends the requests of this thread (the start-up's app-detail request), so the start-up ends soon.
  std::mutex front_mutex;
  std::shared_ptr<InstallWrapper> front;  // guarded by front_mutex
  bool stop_signalled = false;            // guarded by front_mutex: a signal or the lost display
  bool run_began = false;                 // guarded by front_mutex: the start-up let the run go on
  bool run_over = false;                  // guarded by front_mutex: the front end has returned
  std::atomic<bool> main_requests_stop{false};
  download::ScopedRequestStop main_requests(&main_requests_stop);
  // The exit code of a process that ends outside its normal return. A second installer (the start-up
  // found another one) exits with 0 as it would have; a run that has neither completed nor recorded
  // another result ends as cancelled.
  auto exit_code_now = [&] {
    std::shared_ptr<InstallWrapper> target;
    bool began = false, over = false;
    {
      std::lock_guard lock(front_mutex);
      target = front;
      began = run_began;
      over = run_over;
    }
    GConfig& g = GetGConfig();
    if (!began && g.error_code() == static_cast<int32_t>(InstErrorCode::InstanceExists)) return 0;
    const bool completed = over || (target && target->RunCompleted());
    g.UpdateResult([&](RunResult& r) {
      if (r.error_code == 0 && !completed) r.error_code = static_cast<int32_t>(InstErrorCode::Cancelled);
    });
    return g.error_code();
  };
  platform::StopSignalWatcher watcher;
  // Every signal counts while the process lives: the first asks for the stop, and once a stop is under
  // way (a signal, the lost display) another one ends the process at once with its result.
  watcher.Start([&](int signo) {
    std::shared_ptr<InstallWrapper> target;
    bool again = false, over = false;
    main_requests_stop.store(true);
    {
      std::lock_guard lock(front_mutex);
      again = stop_signalled;
      stop_signalled = true;
      target = front;
      over = run_over;
    }
    if (again) {
      const int code = exit_code_now();
      QLOG("signal {} while the installer stops: it ends now with {}", signo, code);
      InstallLogger::Instance().Flush(kLogFlushLimit);
      // The windows cannot be destroyed from this thread: their sockets leave the object folder here.
      ui::ReleaseWindowHandles();
      std::_Exit(code);
    }
    if (over) {
      QLOG("signal {}: the run has ended; the installer is shutting down", signo);
      return;
    }
    QLOG("signal {}: the run is cancelled", signo);
    // From now on no box waits for the user, whatever opens it.
    ui::RefuseModalLoops(kDialogClose);
    if (target) {
      target->Cancel();
    } else {
      // Before the front end: a box of the start-up (another installer runs) ends as closed.
      ui::RequestEndModalLoops(kDialogClose);
    }
  });
  // A lost display leaves the toolkit unable to go on: the run is cancelled and the installer shuts
  // down from here, on the UI thread inside the toolkit, touching no window.
  ui::SetDisplayLostHandler([&] {
    std::shared_ptr<InstallWrapper> target;
    main_requests_stop.store(true);
    {
      std::lock_guard lock(front_mutex);
      stop_signalled = true;
      target = front;
    }
    QLOG("the display is gone: the run is cancelled");
    if (target) target->CancelWithoutWindow();
    const int code = exit_code_now();
    UninitializeWithin(kShutdownLimit);
    watcher.Stop();
    std::exit(code);
  });

  if (!Initialize()) {
    ui::SetDisplayLostHandler(nullptr);
    {
      std::lock_guard lock(front_mutex);
      run_over = true;
    }
    UninitializeWithin(kShutdownLimit);
    watcher.Stop();
    return 0;
  }
  {
    std::lock_guard lock(front_mutex);
    run_began = true;
  }
  SaveSvid(TallyoClient::TallyoDeviceId());
  StartEnvStatusThread();

  const GConfig& g = GetGConfig();
  const FrontEndKind front_kind =
      ChooseFrontEnd(g.install_config.install_mode.value_or(0), IsStorePartiallyInstalled());
  std::shared_ptr<InstallWrapper> made = MakeFrontEnd(front_kind);
  std::shared_ptr<InstallImpl> engine;
  switch (ChooseEngine(IsStoreInstalled(), IsStoreFullyInstalled(), g.ctrl_flags)) {
    case EngineKind::kInstall:
      QLOG("not install pmo");
      engine = std::make_shared<Install>(made);
      break;
    case EngineKind::kNone:
      if (IsStoreFullyInstalled()) {
        QLOG("already install fully pmo. no actual install");
      } else {
        QLOG("alreay install engine. target is engine. no actual install");
      }
      break;
    case EngineKind::kReinstall:
      engine = MakeRepairEngine(made);
      break;
  }
  made->SetEngine(engine);
  // The bus handlers reach the front end from their own threads: they come after its engine.
  IInstallNotify::InitIpc(made);
  bool cancelled_early = false;
  {
    std::lock_guard lock(front_mutex);
    front = made;
    cancelled_early = stop_signalled;
  }
  if (cancelled_early) {
    QLOG("stopped before the run began");
    GetGConfig().SetError(InstErrorCode::Cancelled);
  } else {
    made->Exec();
  }
  ui::SetDisplayLostHandler(nullptr);
  {
    std::lock_guard lock(front_mutex);
    run_over = true;
  }
  UninitializeWithin(kShutdownLimit);
  watcher.Stop();
  const int code = GetGConfig().error_code();
  {
    std::lock_guard lock(front_mutex);
    front.reset();
  }
  made.reset();
  return code;
}

}  // namespace startup
