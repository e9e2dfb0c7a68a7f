// Helpers for other processes and a few facts of the system: processes found by executable name, the
// running executable, programs started (through the shell "open", directly, without administrator
// rights, the COM registration tool) and waited for, a command's output, a process's processor usage,
// the user's locale, dotted versions, splitting, and retrying.
//
// Programs are named by Windows paths. Functions that start programs never throw; they report a failed
// start in their result, as a Windows error number where the result is one.
//
// A wait "without limit" lasts until the program ends. The setting "process.unlimited_wait_ms" (a
// positive number of milliseconds; absent, 0 or ten years and more: no limit; negative or not a
// number: logged, no limit) can give it an end: the program
// is then ended (killed and reaped) and the wait answers kStillActive (259). A wait with an explicit
// timeout leaves a program that overstays it running, as its caller expects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_start.h"

inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFF;

// The limit of a wait "without limit": none unless the setting gives one.
std::optional<std::chrono::milliseconds> UnlimitedWaitLimit();

// ---- Processes ---------------------------------------------------------------------------------------------

// Handles of every running process whose executable's file name equals `exe_name` without regard to
// case; processes that cannot be opened are left out. An empty name gives none.
std::vector<platform::Process> OpenProcessesByName(std::string_view exe_name);
// The id of the first such process (the lowest id), 0 when there is none.
uint32_t FindProcessIdByName(std::string_view exe_name);

// GetCurrentModuleDirectory (the folder of the running executable) is in common/module_version.h.
// The running executable's file name without folder and without its extension.
std::string GetExeFileStem();
// The same for a given path (either separator): "C:\a.b\Setup.tool.exe" -> "Setup.tool".
std::string ExeFileStemOf(std::string_view path);

// ---- Starting programs ---------------------------------------------------------------------------------------

// The shell's "open" on `file` (a program, a document, a folder or a URL) with `parameters`, in
// `directory` (empty: the current folder). With `wait`, a started program is waited for up to
// `timeout_ms` (kInfiniteWait: the unlimited-wait limit) and its exit code is the result, kStillActive
// when it did not end in time. Without `wait`, or when the shell gave no program to wait for, the result
// is 0. A failed start gives its Windows error number. `show_command` has no effect here.
uint32_t ShellExecuteAndWait(std::string_view file, std::string_view parameters, bool wait,
                             std::string_view directory, int show_command, uint32_t timeout_ms);
// The same, waiting up to 5000 ms.
uint32_t ShellExecuteShowAndWait(std::string_view file, std::string_view parameters, std::string_view directory);

// Starts the program with the command line "\"program\" arguments" without administrator rights (see
// platform::StartOptions::drop_elevation), waits up to 5000 ms and stores its exit code (kStillActive
// when it still runs) in `exit_code` when given. 0 on success; 2 when the program does not exist; else
// the start's Windows error number.
uint32_t RunAsStandardUser(std::string_view program, std::string_view arguments, uint32_t* exit_code = nullptr);

// Starts the program with the command line "\"program\" arguments" and returns its handle without
// waiting; no value when the start failed.
std::optional<platform::Process> StartProcess(std::string_view program, std::string_view arguments);

// Runs the system folder's regsvr32.exe with "/s" and the quoted library path and waits for it (up to
// the unlimited-wait limit). Its exit code; -1 when it could not be started; kStillActive when it was
// ended at the limit.
int RunRegsvr32(std::string_view library_path);

// Runs the command line (its first word is the program's Windows path; no search) and returns what it
// wrote to its standard output and error, each chunk up to its first zero byte. Empty when it cannot
// be started. Waits up to the unlimited-wait limit; a command that overstays it is ended.
std::string RunCommandCapture(std::string_view command_line);

// ---- System facts ----------------------------------------------------------------------------------------------

// The processor usage of one process in percent of the whole machine, sampled at most every 250 ms.
// The first sample only records times and answers -1; a call within 250 ms of the last sample, or while
// another caller samples, answers the last value. The owner keeps one sampler per process.
class CpuUsageSampler {
 public:
  // `tick_ms` reads a millisecond counter (default: the steady clock).
  explicit CpuUsageSampler(uint32_t process_id, std::function<uint64_t()> tick_ms = {});
  int32_t Sample();
  uint32_t process_id() const { return process_id_; }

 private:
  uint64_t system_kernel_ = 0;
  uint64_t system_user_ = 0;
  uint64_t process_kernel_ = 0;
  uint64_t process_user_ = 0;
  std::atomic<int32_t> usage_{-1};
  uint64_t sample_tick_ = 0;
  std::atomic<int32_t> busy_{0};
  uint32_t process_id_;
  std::function<uint64_t()> tick_ms_;
};

// The user locale's two-letter country (ISO 3166, such as "CN") and "language-country" (such as
// "zh-CN"); "DEFAULT_VALUE" for a part that cannot be read. The locale is the setting "system.locale"
// when set (such as "zh-CN" or "zh_CN.UTF-8"), else LC_ALL, LC_MESSAGES or LANG of the environment.
std::string GetLocaleCountryName();
std::string GetLocaleName();

// ---- Text, versions, retries -------------------------------------------------------------------------------

// 1 when the first dotted version is the greater, -1 when the smaller, 0 when equal. Parts are compared
// as unsigned numbers position by position up to the longer version; a missing part counts as 0; a
// part that does not begin with a number (after optional white space and sign) is less than any
// number and equal to another such part; "12rc" reads as 12.
int CompareVersion(std::string_view first, std::string_view second);

// The pieces of `text` between occurrences of `delimiter` ("1.2." -> "1", "2", ""). An empty text gives
// none; an empty delimiter gives the text as one piece.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter);
std::vector<std::u16string> SplitString(std::u16string_view text, std::u16string_view delimiter);

// Calls `test` up to `count` times until it answers true. After every false answer, the last one
// included, it waits `delay_ms` (when positive) on the steady clock. False when every call answered
// false, or when `count` is 0 or less or `test` is empty.
bool RetryUntil(const std::function<bool()>& test, int count, int delay_ms);
