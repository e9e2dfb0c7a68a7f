// Services of the machine. Windows keeps a service's configuration under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>; here that key of the prefix registry is the
// service: "Type", "Start", "ImagePath" and "DisplayName" as on Windows, and "CurrentState" (1 stopped,
// 4 running) for the state the service manager would know. Nothing is loaded or run: a kernel driver
// cannot be, and the product's services are not programs of this host.
//
// Changing services needs an elevated process (the service manager's full access), as on Windows.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32_error.h"

namespace platform {

inline constexpr DWORD kServiceKernelDriver = 0x1;
inline constexpr DWORD kServiceDemandStart = 0x3;
inline constexpr DWORD kServiceStopped = 1;
inline constexpr DWORD kServiceRunning = 4;

// ERROR_SERVICE_EXISTS when a service of that name exists.
LONG CreateServiceRecord(std::string_view name, std::string_view display_name, DWORD type, DWORD start,
                         std::string_view image_path);
// ERROR_SUCCESS when the service exists and this process may change it; ERROR_SERVICE_DOES_NOT_EXIST or
// ERROR_ACCESS_DENIED otherwise.
LONG OpenServiceRecord(std::string_view name);
LONG StartServiceRecord(std::string_view name);
// ERROR_SERVICE_NOT_ACTIVE when it is not running.
LONG StopServiceRecord(std::string_view name);
LONG QueryServiceState(std::string_view name, DWORD* state);
// Removes the service's key with everything below it.
LONG DeleteServiceRecord(std::string_view name);

}  // namespace platform
