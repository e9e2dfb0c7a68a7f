/*
 * Saves, reads, consumes and removes the continue-install task file and the per-user Run value
 * that restarts the launcher at logon, reporting each step as an auto_continue_install event.
 * Tasks are named by Windows paths; HostOf maps them to host paths for existence checks, while
 * writing, reading and removal go through platform helpers. At the end of a run,
 * SaveContinueInstallTaskInfo writes the task, and optionally the Run value. At the next start,
 * TakeContinueInstallTask reads the task through TryGetContinueInstallTaskInfo and copies it into
 * GConfig. It then removes both file and Run value with RemoveContinueInstallTask.
 */
#include "tool/auto_continue_install.h"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "common/cmdline_util.h"
#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "config/global_config.h"
#include "install_report/reporter.h"
#include "platform/file.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "QuenlixInstaller";
constexpr const char* kTaskFolder = "continue_install_task";
constexpr const char* kTaskFile = "task.json";
// A task holds one install configuration (a few kilobytes of JSON); a larger file is no task.
constexpr uint64_t kTaskFileLimit = 1024 * 1024;

// Gives nothing when the Windows path has no host counterpart; each caller treats that as missing.
std::optional<fs::path> HostOf(const std::string& windows_path) { return platform::ToHostPath(windows_path); }

bool FolderExists(const std::string& windows_path) {
  auto h = HostOf(windows_path);
  // The error_code overload keeps is_directory from throwing; an error counts as no folder.
  std::error_code ec;
  return h && fs::is_directory(*h, ec);
}

// The data folder without creating it: a task is only read or written where the product keeps data.
std::string DataFolder() {
  // Reads the data-folder value under this instance's machine key, with a fixed default when the
  // value is absent.
  return ReadRegistryString(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "QuenlixData",
                            "C:\\QuenlixData");
}

}  // namespace

std::string ContinueInstallTaskPath() {
  return platform::JoinWindowsPath(platform::JoinWindowsPath(DataFolder(), kTaskFolder), kTaskFile);
}

std::map<std::string, std::string> ContinueInstallEventParams(int32_t action, int32_t result,
                                                              const std::string& installer_param, int32_t count,
                                                              int32_t extra_code) {
  std::string pkgname;
  // Parses without exceptions: bad JSON gives a discarded value, and the event still goes out with
  // an empty pkgname.
  auto j = nlohmann::json::parse(installer_param, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("app_id") && j["app_id"].is_string()) {
    pkgname = j["app_id"].get<std::string>();
  } else {
    QLOG("auto continue install. report. parse json failed e:{}",
         std::string(j.is_discarded() ? "not json" : "app_id is not a string"));
  }
  // Every value is a string; from_source carries the whole install configuration text.
  return {
      {"action", std::to_string(action)},    {"result", std::to_string(result)},
      {"count", std::to_string(count)},      {"extra_code", std::to_string(extra_code)},
      {"from_source", installer_param},      {"pkgname", pkgname},
      {"proc_name", GetExeFileStem()},
  };
}

void report(int32_t action, int32_t result, const std::string& installer_param, int32_t count, int32_t extra_code) {
  quenlix_report::Reporter::Instance().Report(
      "auto_continue_install", ContinueInstallEventParams(action, result, installer_param, count, extra_code));
}

bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task, bool register_run) {
  // Counts 0 to 2 pass; a count of 3 or more is reported under action 2 and nothing is written.
  if (task.count >= kContinueInstallTaskLimit) {
    QLOG("save continue install task limit! {} {}", task.count, kContinueInstallTaskLimit);
    report(2, 1, task.installer_param, task.count, 0);
    return false;
  }
  const std::string data = DataFolder();
  // The data folder must already exist; only its task subfolder is created here.
  if (!FolderExists(data)) {
    QLOG("data dir not exist");
    report(2, 2, task.installer_param, task.count, 0);
    return false;
  }
  if (platform::CreateFolders(platform::JoinWindowsPath(data, kTaskFolder)) != platform::ERROR_SUCCESS) {
    report(2, 0, task.installer_param, task.count, 0);
    return false;
  }
  const std::string path = ContinueInstallTaskPath();
  nlohmann::json j = {{"count", task.count},
                      {"display_name", task.display_name},
                      {"installer_param", task.installer_param},
                      {"timestamp", task.timestamp}};
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (platform::WriteFileAtomic(path, text, platform::FileSync::kNone) != platform::ERROR_SUCCESS) {
    QLOG("file save fail {}", path);
    return false;
  }
  QLOG("save task info {}", path);
  // The success report goes out before the Run value is written, so a failed Run write returns
  // false but leaves the saved file in place.
  report(2, 1, task.installer_param, task.count, 0);
  if (register_run && !RegisterAutoContinueInstallRun()) {
    QLOG("continue install Run value not written");
    return false;
  }
  return true;
}

std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo() {
  if (!FolderExists(DataFolder())) return std::nullopt;
  // The task steers what the next run installs, maybe elevated: it is read only as a file of a real task
  // folder that, like the file, no other user can change, never through a link.
  const std::string path = ContinueInstallTaskPath();
  std::string text;
  std::string why;
  // Reads at most kTaskFileLimit bytes through the checked-folder helper; why receives the reason
  // for any refusal.
  const platform::DWORD read = platform::ReadFileOfTrustedFolder(path, &text, kTaskFileLimit, &why);
  if (read != platform::ERROR_SUCCESS) {
    // A missing file or folder is the ordinary no-task case and is not logged; any other refusal
    // is logged once.
    if (read != platform::ERROR_FILE_NOT_FOUND && read != platform::ERROR_PATH_NOT_FOUND) {
      QLOG("continue install task {} not used: {}", path, why);
    }
    return std::nullopt;
  }
  ContinueInstallTask task;
  try {
    const auto j = nlohmann::json::parse(text);
    task.count = j.at("count").get<int32_t>();
    task.display_name = j.at("display_name").get<std::string>();
    task.installer_param = j.at("installer_param").get<std::string>();
    // timestamp must be an unsigned JSON integer; a negative or fractional value throws, so the
    // task is rejected instead of converted.
    if (!j.at("timestamp").is_number_unsigned()) throw nlohmann::json::type_error::create(302, "timestamp", nullptr);
    task.timestamp = j.at("timestamp").get<uint32_t>();
    // get would convert a fractional count such as 1.5 to 1 without complaint, so this check
    // rejects non-integer counts.
    if (!j.at("count").is_number_integer()) throw nlohmann::json::type_error::create(302, "count", nullptr);
  } catch (const nlohmann::json::exception& e) {
    QLOG("try get task info. parse json failed e:{}", std::string(e.what()));
    return std::nullopt;
  }
  // Action 3 with result 1 marks a task that was read.
  report(3, 1, task.installer_param, task.count, 0);
  return task;
}

void RemoveContinueInstallTask(const std::string& installer_param, int32_t count, int32_t extra_code) {
  // The Run value is deleted first, even when the data folder is missing and nothing else happens.
  DeleteRegistryValues(kRunKey, {kRunValue});
  if (!FolderExists(DataFolder())) {
    QLOG("data dir not exist");
    return;
  }
  const std::string path = ContinueInstallTaskPath();
  // A task that is not there is removed already; anything else that fails is the Windows error (5 when
  // something that is not a removable file is in the way, or the task folder is a link: the task is
  // removed only as an entry of the real folder, never elsewhere).
  const platform::DWORD removed = platform::RemoveFileOfTrustedFolder(path);
  const bool gone = removed == platform::ERROR_SUCCESS || removed == platform::ERROR_FILE_NOT_FOUND ||
                    removed == platform::ERROR_PATH_NOT_FOUND;
  // Code 0 covers both removed and already absent; any other error is reported as its Windows
  // number, for example 5.
  const int code = gone ? 0 : static_cast<int>(removed);
  QLOG("remove continue install task file. path {} code {}", path, code);
  report(1, code, installer_param, count, extra_code);
}

std::string ContinueInstallRunCommand() {
  const std::string launcher =
      platform::JoinWindowsPath(MultiInst::Instance().GetModuleDir(kModuleApplication, true), "QuenlixLauncher.exe");
  const std::map<std::string, std::string> options = {
      {"auto-continue-install", "1"}, {"from", "9"}, {"launch-proc-name", "QuenlixInstaller.exe"}};
  // Quoting the launcher path keeps a space in the module folder from splitting it into two
  // arguments; BuildCommandLine appends the options.
  return "\"" + launcher + "\" " + BuildCommandLine(options);
}

bool RegisterAutoContinueInstallRun(bool without_task) {
  auto host = HostOf(ContinueInstallTaskPath());
  std::error_code ec;
  // Unless without_task is set, the Run value is written only when the task path maps to an
  // existing regular file on the host.
  if (!without_task && (!host || !fs::is_regular_file(*host, ec))) {
    QLOG("no continue install task saved, Run entry not written");
    return false;
  }
  return WriteRegistryString(platform::HKEY_CURRENT_USER, kRunKey, kRunValue, ContinueInstallRunCommand());
}

bool TakeContinueInstallTask(GConfig& config) {
  // Without the option, config is left untouched.
  if (!config.cmd_parser.is_given("auto-continue-install")) return false;
  // Set before the task is read, so even an aborted continuation marks the run as app-specific.
  config.app_specific_install = true;
  auto task = TryGetContinueInstallTaskInfo();
  // Only counts 1 and 2 continue: a task with count 0 or 3 is refused, reported as action 5, and
  // removed.
  if (!task || (task->count != 1 && task->count != 2)) {
    QLOG("auto continue install but not find task info. abort!!");
    report(5, 0, task ? task->installer_param : std::string(), task ? task->count : 0, 0);
    // A logon that finds no usable task must not start the same run at the next logon again.
    RemoveContinueInstallTask(task ? task->installer_param : std::string(), task ? task->count : 0, 0);
    return false;
  }
  // The task's configuration text replaces both install_json and its copy.
  config.install_json = task->installer_param;
  config.install_json_copy = task->installer_param;
  config.continue_task_count = task->count;
  // Removed as soon as it is taken, so the next logon finds a task only if this run saves a new
  // one.
  RemoveContinueInstallTask(task->installer_param, task->count, 0);
  return true;
}
