// Starting programs: by Windows path and command line, as the desktop user, the shell's "open" verb,
// and running a program to capture its output.
//
// Programs are named by Windows paths (mapped to the host with `ToHostPath`) and given Windows command
// lines (platform/command_line_rules.h); nothing ever goes through a shell. Children are started with
// posix_spawn, with no inherited descriptors besides the standard ones and default signal dispositions.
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

#include "platform/process.h"

namespace platform {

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

}  // namespace platform
