// The one channel from the install engine and from the message bus to the front end: `IInstallNotify`,
// the records it carries, and the installer's inbound bus messages (50001 app-install state, 50002
// pause/resume/stop, 50004 installer parameters, 50005 the store's environment-check result, and the
// query 50001 that stops a download-only run).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The numbered states of a run (the engine's state word) and the states only posted to the front end.
enum class InstallStateCode : int32_t {
  None = 0,
  Start = 1,
  Requesting = 2,
  Downloading = 3,
  DownloadComplete = 4,
  BeginInstall = 5,
  Installing = 6,
  Installed = 7,
  Complete = 8,
  EnvCheckDone = 9,
  EnvCheckCancelled = 10,
  EnvCheckTimeout = 11,
  EnvCheckFailed = 12,
  InstanceLocked = 13,
  HandedOver = 14,
  Error = 100,
  Cancelled = 101,
};

inline bool IsFinalState(int32_t state) { return state == 8 || state == 100 || state == 101; }

// One notification from the engine to the front end. An empty optional is absent, not zero.
struct InstallStateCtrl {
  InstallStateCtrl() = default;
  InstallStateCtrl(int32_t code) : state(code) {}  // a state without details

  int32_t state = 0;
  std::optional<int32_t> component_type;
  std::optional<double> percent;
  std::optional<uint64_t> component_count;
  std::optional<std::string> message;
};

// Message 50002: 0 resume, 1 pause, 2 stop.
struct InstallCtrl {
  int32_t code = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

// Message 50001: an app's install state, its numbers as texts.
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = true;
  int32_t app_type = 0;
  std::string engine_name;
  std::optional<int32_t> error_code;
};

// Message 50004.
struct InstallerParams {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;
};

// Message 50005: 1 running, 2 cancelled, 3 done, 4 failed.
struct CheckEnvironmentResultMessage {
  int32_t result = 0;
  std::optional<std::string> msg;
};

// Strict readers: a missing required key, a value of the wrong type, or a number that is not finite or
// does not fit raise nlohmann::json::exception (out_of_range or type_error). Integer fields take any JSON
// number; a floating one is truncated toward zero.
void from_json(const nlohmann::json& j, InstallCtrl& r);
void from_json(const nlohmann::json& j, InstallerAppInstallState& r);
void from_json(const nlohmann::json& j, InstallerParams& r);
void from_json(const nlohmann::json& j, CheckEnvironmentResultMessage& r);
// The channel id of query 50001 (a floating number truncated toward zero); no value when it is absent,
// not a number, negative or too large.
std::optional<uint64_t> ReadQueryStopDownloadChannel(const nlohmann::json& j);

// The steady-clock time (ns) of the last environment-check message with result 1; 0 before the first.
std::atomic<int64_t>& LastEnvCheckRunningTime();

// A window of the front end, as the platform layer's window handles name it; 0 is none.
using NotifyWindowHandle = uint64_t;

class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;
  // Callable from any thread; the front end handles the record later on its UI thread.
  virtual void PostInstallCtrl(const InstallStateCtrl& ctrl) = 0;
  virtual void PostAppInstallCtrl(const InstallerAppInstallState& state) = 0;
  virtual void OnInstallerParams(const InstallerParams&) {}
  virtual NotifyWindowHandle GetNotifyWindow() { return 0; }
  virtual void OnInstallCtrl(const InstallStateCtrl& ctrl) = 0;
  virtual void OnAppInstallCtrl(const InstallerAppInstallState& state) = 0;
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;
  virtual void OnExtraNotify() {}

  // Registers the installer's bus handlers for this front end. Called once the front end is fully
  // built (never from a constructor, so that no handler reaches a half-built object). The handlers hold
  // the front end weakly: a front end that is gone receives nothing. The bus keeps the first handler of
  // an id for the whole process; a later front end of the same process (tests) takes over the same
  // registrations.
  static void InitIpc(const std::shared_ptr<IInstallNotify>& front_end);
};

// The handlers' bodies, callable directly (tests, and the registrations above).
bool HandleAppInstallStateMsg(IInstallNotify& notify, const nlohmann::json& data);
bool HandleInstallCtrlMsg(IInstallNotify& notify, const nlohmann::json& data);
bool HandleInstallerParamsMsg(IInstallNotify& notify, const nlohmann::json& data);
bool HandleCheckEnvironmentMsg(IInstallNotify& notify, const nlohmann::json& data);
nlohmann::json HandleChannelQueryMsg(IInstallNotify& notify, const nlohmann::json& data);
