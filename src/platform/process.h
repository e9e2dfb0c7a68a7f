// Process handles of the machine the installer sees.
//
// A `Process` is the stand-in of a process handle: a pidfd, waited on with poll and a steady-clock
// deadline. Command lines are in platform/command_line_rules.h, starting programs in
// platform/process_start.h, the list of running processes in platform/process_list.h.
//
// Failures are Windows error numbers, as the callers check them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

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
inline constexpr uint32_t kErrorOutOfMemory = 14;          // ERROR_OUTOFMEMORY
inline constexpr uint32_t kErrorGenFailure = 31;           // ERROR_GEN_FAILURE
inline constexpr uint32_t kErrorBadExeFormat = 193;        // ERROR_BAD_EXE_FORMAT
inline constexpr uint32_t kErrorFilenameExcedRange = 206;  // ERROR_FILENAME_EXCED_RANGE
inline constexpr uint32_t kErrorDirectory = 267;           // ERROR_DIRECTORY
inline constexpr uint32_t kErrorNoAssociation = 1155;      // ERROR_NO_ASSOCIATION
inline constexpr uint32_t kErrorNoSuchUser = 1317;         // ERROR_NO_SUCH_USER
inline constexpr uint32_t kWaitObject0 = 0;                // WAIT_OBJECT_0
inline constexpr uint32_t kWaitTimeout = 258;              // WAIT_TIMEOUT
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;        // WAIT_FAILED
inline constexpr uint32_t kStillActive = 259;              // STILL_ACTIVE, the exit code of a running process
// Show commands (there are no windows to show here; the values are accepted and ignored).
inline constexpr int kSwHide = 0;
inline constexpr int kSwShowNormal = 1;

// The Windows error number that stands for an errno value (ENOENT -> 2, EACCES -> 5, ...).
uint32_t Win32ErrorFromErrno(int err);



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

uint32_t CurrentProcessId();

}  // namespace platform
