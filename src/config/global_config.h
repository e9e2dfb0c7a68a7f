// The one process-wide configuration and state record of the installer: the install configuration, the
// command line with its 27 options, the values copied from them, the install, data and component
// folders, the disk list, the carousel images, the configuration text, and the result of the run.
//
// It is built, and the process's command line parsed, during static initialisation; `GConfig::Init`
// completes it during start-up. Afterwards the engine writes only the result fields (through the
// setters, under the result lock) and the window only the user's choices: the app's type and name,
// the shortcut and auto-start choices and the authorisation choice. The window sets those while the
// engine's worker and the stage events read them, so after start-up they are read and written only
// through the accessors below (under the choices lock) or as atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cmdline/command_line.h"
#include "common/disk_util.h"
#include "common/registry_util.h"
#include "config/install_config.h"

enum class InstErrorCode : int32_t {
  Success = 0,
  RequestFailed = 1,
  DownloadFailed = 2,
  ExecuteSetupFailed = 3,
  RegistryFailed = 4,
  UnzipFailed = 5,
  ResponseCheckFailed = 6,
  Md5Mismatch = 7,
  ReleaseUnzipToolFailed = 8,
  FileMissing = 9,
  InstanceExists = 101,
  Cancelled = 102,
  ForcedExit = 103,
  RequestEncodeFailed = 104,
  HandedOver = 105,
};

// Bits of `GConfig::ctrl_flags`.
inline constexpr int32_t kCtrlRequestEnvCheck = 1;
inline constexpr int32_t kCtrlRelateEngine = 2;
inline constexpr int32_t kCtrlShowProgress = 4;
inline constexpr int32_t kCtrlUninstallOnFailure = 8;

struct CarouselImage {
  uint8_t state = 0;  // 0 not yet fetched, 1 fetched
  std::string url;
  std::string path;   // local file of the fetched image (Windows path)
};

// The result of a run, copied out under the result lock.
struct RunResult {
  int32_t error_code = 0;
  int32_t detail_code_0 = 0, detail_code_1 = 0, detail_code_2 = 0, detail_code_3 = 0;
  std::string error_message, error_message_1, error_message_2;
  std::string current_component;
};

class GConfig {
 public:
  GConfig();
  GConfig(const GConfig&) = delete;
  GConfig& operator=(const GConfig&) = delete;

  // Parses a command line (the constructor parses the process's own); the verdict is not looked at.
  void ParseCommandLine(const std::vector<std::string>& argv);

  // Start-up (main thread, once): the install configuration, the default folders, the command-line
  // values, the pseudo-protocol's "rid", the installer's version and the channel registry values.
  void Init();
  // Init in two steps, as the start-up takes them: the configuration (steps without machine-wide
  // writes), and the channel values of the product's machine key, written only once the run holds the
  // single-instance lock.
  void InitConfiguration();
  void WriteChannelValues();
  void InitInstallConfig();
  void ReadInstallConfig();
  void InitDefaultDirectory();
  void UpdateDiskInfo();
  void ParseCmd();
  void ParsePseudoProtocol();
  // The app id names folders and files (the window's pictures, the icon) and travels in deep links: an
  // id that is not a plain file name (`IsPlainFileName`) is dropped, as if none had been given. Run
  // wherever the configuration takes an app id (the install configuration, the command line).
  void CheckAppId();

  // The run's result (engine, start-up and front end; any thread).
  void SetError(InstErrorCode code);
  void SetResult(const RunResult& result);
  // Changes some fields of the result, in one step under the result lock, so that a change based on the
  // current result (the front end's "0 or 102 becomes 103") or a code with some of its detail fields
  // never interleaves with another thread's change. `change` must not call back into GConfig. Returns the
  // result as the change left it.
  RunResult UpdateResult(const std::function<void(RunResult&)>& change);
  RunResult GetResult() const;
  int32_t error_code() const;
  void SetCurrentComponent(const std::string& name);

  // The user's choices held in `install_config` (any thread, under the choices lock). Each returns or
  // replaces the field as it stands, an empty value included, so that every caller keeps its own default.
  std::optional<int32_t> app_type() const;
  std::optional<std::string> display_name() const;
  std::optional<uint32_t> auto_start_market() const;
  std::optional<uint32_t> create_desktop_link() const;
  std::optional<uint32_t> create_start_menu_link() const;
  void SetAppType(std::optional<int32_t> type);
  void SetDisplayName(std::optional<std::string> name);
  // The app's name and type from its details, in one step.
  void SetAppDetail(std::string name, int32_t type);
  void SetAutoStartMarket(std::optional<uint32_t> value);
  void SetCreateDesktopLink(std::optional<uint32_t> value);
  void SetCreateStartMenuLink(std::optional<uint32_t> value);
  // A copy of the whole install configuration, taken under the choices lock (to pass it on as JSON).
  InstallConfig InstallConfigSnapshot() const;

  // Written directly only during start-up; afterwards the fields above only through their accessors.
  InstallConfig install_config;
  int32_t ctrl_flags = 0;
  int32_t continue_task_count = 0;
  int32_t from = 0;
  cmdline::parser cmd_parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  uint64_t parent_installer_window_handle = 0;
  std::optional<int32_t> window_top;
  std::optional<int32_t> window_left;
  std::string component_dir;
  std::string install_dir;
  std::string data_dir;
  std::vector<DiskInfo> disk_infos;
  std::string install_drive;
  uint64_t disk_space_required = 21'474'836'480ull;
  std::atomic<bool> authorize_state{false};
  std::vector<CarouselImage> carousel_images;
  std::atomic<bool> link_options_chosen{false};
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  std::string install_json;
  std::string install_json_copy;
  std::string rid;
  int32_t disk_strategy = -1;
  std::atomic<int64_t> duration_time{0};
  std::atomic<int64_t> start_time{0};
  std::string window_config;
  std::mutex mutex;  // guards experiment_id only
  std::string experiment_id;
  bool app_specific_install = false;
  std::string app_info_json;

  // The executable whose trailer `ReadInstallConfig` reads (a host path); the running one by default.
  std::string executable_host_path;

 private:
  std::optional<std::string> app_info_requested_for_;  // the app whose details were asked for (UI thread)
  mutable std::mutex choices_mutex_;  // guards the choices in `install_config`
  mutable std::mutex result_mutex_;
  RunResult result_;
};

// The process-wide configuration, complete before the entry point runs.
GConfig& GetGConfig();

// Store predicates, computed once per process.
bool IsStoreInstalled();
bool IsStoreFullyInstalled();
bool IsStorePartiallyInstalled();
bool CheckStoreFullyInstalled();
void ResetStorePredicatesForTesting();

bool IsSilentInstall();
bool HasAppToInstall();
// The app id of the SDK's placeholder form "com.zaduvivo.install.<name>", which names no real app.
bool IsPlaceholderAppId(const std::string& app_id);
bool IsFromPmoSdk();
std::string GetExperimentId();
void SetExperimentId(const std::string& id);
std::string GetStoreUiDllPath();

// Bytes the app needs according to an app-detail reply; 20 GiB when the reply does not say.
uint64_t GetDiskSpaceRequired(const std::string& app_info_json);

// Fetches the app-detail reply for an app id (the app-detail service); empty when the request failed.
// Until the service client is in place, no request is made and the reply is empty.
using AppInfoFetcher = std::string (*)(const std::string& app_id);
void SetAppInfoFetcher(AppInfoFetcher fetcher);
