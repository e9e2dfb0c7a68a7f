// The service control manager of the machine, with the Win32 calls the installer makes.
//
// Handles over the service records of services.h: a service is the key <name> below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services with "Type", "Start", "ErrorControl", "ImagePath",
// "DisplayName" and the state the service manager would keep in memory, "CurrentState" (1 stopped,
// 4 running); every process of the prefix sees the same state.
//
// Nothing is loaded or run. Starting a service succeeds when its image file exists (a kernel driver's
// ImagePath may be "\??\C:\...", "\SystemRoot\..." or relative to the Windows folder); a kernel driver
// that the layer knows then shows its device while it runs (device_io.h).
//
// The calls answer with a handle (null on failure) or a boolean and leave the Windows error number in
// the thread's last error (last_error.h): 5 access denied (changes need an elevated process), 6 invalid
// handle, 2 image file missing, 1056 already running, 1058 disabled, 1060 no such service, 1062 not
// running, 1072 marked for deletion (deleted while a handle was open), 1073 exists. The prefix setting
// "services.create_error" (a Windows error number) makes every CreateService fail with it, for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_error.h"

namespace platform {

// Access rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_DELETE = 0x10000;  // DELETE
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control, controls and states.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_RUNNING = 4;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

// An open handle of the manager or of one service. Handles belong to the process that opened them.
struct ServiceHandleData;
using SC_HANDLE = ServiceHandleData*;

// The registry key of a service (below HKEY_LOCAL_MACHINE), for callers that keep values of their own
// beside the service's configuration, as programs on Windows do.
std::string ServiceRegistryKey(std::string_view service_name);

// Only the local machine (`machine` empty) and its active database (`database` empty or
// "ServicesActive") exist. Rights beyond connecting and enumerating need an elevated process.
SC_HANDLE OpenSCManager(std::string_view machine, std::string_view database, DWORD desired_access);
SC_HANDLE CreateService(SC_HANDLE manager, std::string_view service_name, std::string_view display_name,
                        DWORD desired_access, DWORD service_type, DWORD start_type, DWORD error_control,
                        std::string_view binary_path);
SC_HANDLE OpenService(SC_HANDLE manager, std::string_view service_name, DWORD desired_access);
// Arguments are not kept: no program runs.
bool StartService(SC_HANDLE service);
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Removes the service's key with its values and subkeys. Later calls on handles of it fail with 1072.
bool DeleteService(SC_HANDLE service);
bool CloseServiceHandle(SC_HANDLE handle);

// What the stand-in of the kernel sees: every running kernel driver with its image as registered.
struct RunningDriver {
  std::string service_name;
  std::string image_path;
};
std::vector<RunningDriver> RunningKernelDrivers();

// The host file of a service's ImagePath ("\??\C:\...", "\SystemRoot\...", a path relative to the
// Windows folder, or a plain Windows path); no value when it names nothing on a drive of the prefix.
std::optional<std::filesystem::path> ServiceImageHostPath(std::string_view image_path);

}  // namespace platform
