// Processes of the machine the installer sees.
//
// Programs are named by Windows paths (mapped to the host with `ToHostPath`) and given Windows command
// lines. A command line is turned into the program's argv by the Windows splitting rules
// (`CommandLineToArgv`), so that a line built with the standard quoting (`QuoteCommandLineArg`) arrives
// word for word; nothing ever goes through a shell. Children are started with posix_spawn, with no
// inherited descriptors besides the standard ones and default signal dispositions. A `Process` is the
// stand-in of a process handle: a pidfd, waited on with poll and a steady-clock deadline.
//
// Failures are Windows error numbers, as the callers check them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_error.h"

namespace platform {

// Windows error numbers (those of win32_error.h, as unsigned values) and wait results.
inline constexpr uint32_t kErrorSuccess = static_cast<uint32_t>(ERROR_SUCCESS);
inline constexpr uint32_t kErrorFileNotFound = static_cast<uint32_t>(ERROR_FILE_NOT_FOUND);
inline constexpr uint32_t kErrorPathNotFound = static_cast<uint32_t>(ERROR_PATH_NOT_FOUND);
inline constexpr uint32_t kErrorAccessDenied = static_cast<uint32_t>(ERROR_ACCESS_DENIED);
inline constexpr uint32_t kErrorInvalidHandle = static_cast<uint32_t>(ERROR_INVALID_HANDLE);
inline constexpr uint32_t kErrorNotEnoughMemory = static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY);
inline constexpr uint32_t kErrorInvalidParameter = static_cast<uint32_t>(ERROR_INVALID_PARAMETER);
inline constexpr uint32_t kErrorOutOfMemory = static_cast<uint32_t>(ERROR_OUTOFMEMORY);
inline constexpr uint32_t kErrorGenFailure = static_cast<uint32_t>(ERROR_GEN_FAILURE);
inline constexpr uint32_t kErrorBadExeFormat = static_cast<uint32_t>(ERROR_BAD_EXE_FORMAT);
inline constexpr uint32_t kErrorFilenameExcedRange = static_cast<uint32_t>(ERROR_FILENAME_EXCED_RANGE);
inline constexpr uint32_t kErrorDirectory = static_cast<uint32_t>(ERROR_DIRECTORY);
inline constexpr uint32_t kErrorNoAssociation = static_cast<uint32_t>(ERROR_NO_ASSOCIATION);
inline constexpr uint32_t kErrorNoSuchUser = static_cast<uint32_t>(ERROR_NO_SUCH_USER);
inline constexpr uint32_t kWaitObject0 = 0;                                        // WAIT_OBJECT_0
inline constexpr uint32_t kWaitTimeout = static_cast<uint32_t>(WAIT_TIMEOUT);
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;                                // WAIT_FAILED
inline constexpr uint32_t kStillActive = 259;  // STILL_ACTIVE, the exit code of a running process
// Show commands (there are no windows to show here; the values are accepted and ignored).
inline constexpr int kSwHide = 0;
inline constexpr int kSwShowNormal = 1;

// ---- Command lines -------------------------------------------------------------------------------------

// Splits a command line by the Windows rules. The first word is the program: it runs to the next
// quote when it starts with one (the quotes removed, backslashes taken literally), else to the next
// blank or tab. Every later word: blanks and tabs separate words outside quotes; 2n backslashes before
// a quote give n backslashes and the quote opens or closes quoting; 2n+1 backslashes before a quote
// give n backslashes and a literal quote; backslashes not before a quote are literal; inside quotes a
// doubled quote gives a literal quote. "" is an empty word. An empty line gives no words.
// Works on UTF-8 bytes: every byte of a multi-byte character passes unchanged.
std::vector<std::string> CommandLineToArgv(std::string_view command_line);

// One word quoted by the standard rules, always enclosed in double quotes: a quote becomes \", and only
// backslashes that precede a quote or the closing quote are doubled. CommandLineToArgv gives back the
// word exactly (for any word after the first).
template <typename Char>
std::basic_string<Char> QuoteCommandLineArg(std::basic_string_view<Char> word) {
  std::basic_string<Char> out;
  out.reserve(word.size() + 2);
  out.push_back(Char('"'));
  size_t i = 0;
  for (;;) {
    size_t backslashes = 0;
    while (i < word.size() && word[i] == Char('\\')) {
      ++i;
      ++backslashes;
    }
    if (i == word.size()) {
      out.append(backslashes * 2, Char('\\'));  // before the closing quote
      break;
    }
    if (word[i] == Char('"')) {
      out.append(backslashes * 2 + 1, Char('\\'));
    } else {
      out.append(backslashes, Char('\\'));
    }
    out.push_back(word[i]);
    ++i;
  }
  out.push_back(Char('"'));
  return out;
}
inline std::string QuoteCommandLineArg(std::string_view word) { return QuoteCommandLineArg<char>(word); }

// A command line that CommandLineToArgv splits back into `argv`: the first word in plain quotes when it
// holds a blank or tab (a program path cannot hold a quote), every other word quoted by the standard
// rules when it is empty or holds a blank, tab, line break or quote, else as it is.
std::string ArgvToCommandLine(std::span<const std::string> argv);

// This process's argv (from /proc/self/cmdline) and its command line (`ArgvToCommandLine` of it).
std::vector<std::string> CurrentProcessArgv();
std::string GetCommandLine();

// ---- Process handles -----------------------------------------------------------------------------------

// A handle on one process. Move-only; the destructor closes it. Closing the handle of a child that
// still runs does not end the child; it is reaped later, when it has ended, so that no zombie stays
// behind. One object is used by one thread at a time.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Opens a running process by id (the handle of `OpenProcess`). No value when it does not exist.
  static std::optional<Process> Open(uint32_t pid);

  bool valid() const { return pidfd_ >= 0; }
  uint32_t id() const { return static_cast<uint32_t>(pid_); }
  int pidfd() const { return pidfd_; }
  // Whether this process started it (only then is its exit code known).
  bool is_child() const { return child_; }

  // Waits until the process has ended or the time has passed: kWaitObject0, kWaitTimeout or
  // kWaitFailed (invalid handle).
  uint32_t Wait(std::chrono::milliseconds timeout);
  uint32_t WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Whether the process has ended (does not block).
  bool HasEnded();

  // The exit code: the status given to exit (0..255), the code given to `Terminate`, or 128 + the
  // signal number for a process ended by another signal; kStillActive while it runs. No value for a
  // process that is not a child of this one once it has ended, or for an invalid handle.
  std::optional<uint32_t> ExitCode();

  // Ends the process at once (SIGKILL). `exit_code` becomes its exit code as far as this handle tells.
  // True when the signal was sent or the process had already ended.
  bool Terminate(uint32_t exit_code);

  void Close();

 private:
  friend struct ProcessAccess;
  Process(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
  bool Reap(bool block);

  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool child_ = false;
  bool reaped_ = false;
  bool terminated_ = false;
  uint32_t exit_code_ = kStillActive;
};

// ---- Starting programs ---------------------------------------------------------------------------------

// The user that a program started "without administrator rights" or a shell "open" runs as, when this
// process runs as root: the setting "process.desktop_user" (a user name or uid) when it is set, else the
// user behind sudo or pkexec (SUDO_UID, PKEXEC_UID), else the lowest uid of at least 1000 that has a
// login session folder in /run/user. Root itself never counts. No value when there is none.
struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};
std::optional<DesktopUser> FindDesktopUser();

struct StartOptions {
  // Windows path of the child's current folder; empty: this process's current folder.
  std::string current_directory;
  // Start the child without administrator rights: when this process is elevated and runs as root, the
  // child runs as the desktop user (its uid, gid and groups, its HOME, USER and session variables); the
  // start fails with kErrorNoSuchUser when there is none. Otherwise the child runs as this process does.
  bool drop_elevation = false;
  // Descriptors for the child's standard output and error; -1 leaves them inherited. The standard
  // input is always /dev/null.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct StartResult {
  uint32_t error = kErrorSuccess;  // kErrorSuccess when started
  Process process;                 // valid when started
};

// Starts the program at the Windows path `program` with the words of `command_line` as its argv (the
// first word becomes argv[0]; an empty line gives argv[0] = program). Errors: kErrorFileNotFound for a
// missing program or a path that maps to nothing, kErrorAccessDenied for a folder or a file that may
// not be executed, kErrorBadExeFormat for a file that is no program, kErrorDirectory for a current
// folder that is not one, kErrorNoSuchUser as above, others from errno.
StartResult StartProgram(std::string_view program, std::string_view command_line,
                         const StartOptions& options = {});
// The same for a host program and a ready argv (programs of the host, such as xdg-open).
StartResult StartHostProgram(const std::filesystem::path& program, std::span<const std::string> argv,
                             const StartOptions& options = {});

// The shell's "open" verb. `file` is a Windows path of a program, a document or a folder, or a URL
// ("scheme:..." with a scheme of two or more characters). A program (a regular file with an execute
// permission or an .exe, .com, .bat or .cmd name) is started with the command line "\"file\" parameters"
// in `directory` (a Windows path; empty: the current folder) and its handle is returned. A document,
// a folder or a URL is handed to xdg-open, which never runs as root: as the desktop user when this
// process is root, and no handle is returned (the desktop's handler owns it). Errors:
// kErrorFileNotFound for a missing file, kErrorNoAssociation when xdg-open is not there (the setting
// "process.xdg_open" names another opener), kErrorNoSuchUser when root has no desktop user to run it as.
StartResult ShellOpen(std::string_view file, std::string_view parameters, std::string_view directory);

// Runs the command line (its first word is the program's Windows path), collects what it writes to its
// standard output and error, and waits for it to end, at the latest until `limit` has passed: then it is
// killed and reaped. `exit_code` has no value when it timed out or did not start.
struct CaptureResult {
  uint32_t error = kErrorSuccess;
  std::string output;
  std::optional<uint32_t> exit_code;
  bool timed_out = false;
};
CaptureResult RunAndCapture(std::string_view command_line, std::chrono::milliseconds limit);

// ---- Processes of the machine ----------------------------------------------------------------------------

struct ProcessEntry {
  uint32_t pid = 0;
  std::string exe_name;  // file name of the executable image, without folder
};
// Every running process with an executable image, in ascending id order (kernel threads and zombies
// have none and are left out).
std::vector<ProcessEntry> ListProcesses();
// Host path of a process's executable image; no value when the process is gone or has none.
std::optional<std::filesystem::path> ProcessImagePath(uint32_t pid);
// Ids of the running processes whose image's file name equals `exe_name` without regard to case, in
// ascending order. An empty name gives none.
std::vector<uint32_t> FindProcessesByName(std::string_view exe_name);

uint32_t CurrentProcessId();

// Processor time in 100 ns units. Machine: kernel time includes idle time, as on Windows.
struct CpuTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};
std::optional<CpuTimes> GetMachineTimes();
std::optional<CpuTimes> GetProcessTimes(uint32_t pid);

}  // namespace platform
