// The continue-install task: a small JSON file in the product's data folder that holds the install
// configuration of an interrupted run, and the per-user Run value that starts the product's launcher at
// the next logon to continue it. A task is continued at most twice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class GConfig;

struct ContinueInstallTask {
  int32_t count = 0;
  std::string installer_param;
  std::string display_name;
  uint32_t timestamp = 0;
};

inline constexpr int32_t kContinueInstallTaskLimit = 3;

// Writes the task file (to a temporary name, then renamed). Refuses a count of 3 or more.
// With `register_run`, the Run value that continues the task at the next logon is written in the same
// call, once the task file is in place: a refused or failed save writes no Run value. True when the
// file, and the Run value when asked for, were written.
bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task, bool register_run = false);
// The saved task, when there is a readable one that no other user could have planted: a regular file of
// at most 1 MiB in a real "continue_install_task" folder (no link at either name), both changeable by
// root and the running user only. Anything else is one log line and no task.
std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo();
// Deletes the Run value and the task file, and reports it. The file goes as an entry of the task
// folder itself: with a link at the folder's name nothing is removed (error 5 in the report).
void RemoveContinueInstallTask(const std::string& installer_param, int32_t count, int32_t extra_code);
// Writes the Run value; only when a task file is saved (a Run value without a task would only start a
// run that finds nothing to continue). The end of a run saves and registers in one call instead
// (`SaveContinueInstallTaskInfo` with `register_run`), since start-up has consumed the previous task.
// `without_task`: written all the same (the end of the last continuation, whose task is refused).
bool RegisterAutoContinueInstallRun(bool without_task = false);
// The Run value's data: the launcher and its options.
std::string ContinueInstallRunCommand();
// Path of the task file (a Windows path).
std::string ContinueInstallTaskPath();

// The parameters of the "auto_continue_install" event, and the event.
std::map<std::string, std::string> ContinueInstallEventParams(int32_t action, int32_t result,
                                                              const std::string& installer_param, int32_t count,
                                                              int32_t extra_code);
void report(int32_t action, int32_t result, const std::string& installer_param, int32_t count, int32_t extra_code);

// The start-up's continue-task step, run once just before `GConfig::Init`. For a run started with
// "--auto-continue-install", the saved task becomes the install configuration (`install_json` and its
// copy, `continue_task_count`) and is consumed; a missing task or one with a count other than 1 or 2 is
// reported, and its Run value and file are removed, so that the next logon does not start the same run
// again. Returns whether a task supplied the configuration; without the option it does nothing.
bool TakeContinueInstallTask(GConfig& config);
