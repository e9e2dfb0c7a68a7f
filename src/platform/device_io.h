// Devices of kernel drivers: "\\.\<name>" opened like a file and driven with control requests.
//
// No driver is loaded on this host. The layer knows the devices of the drivers the product ships and
// shows one while a kernel-driver service whose image has the driver's file name runs
// (service_control.h). Known drivers:
//
// - "cpuinfo_signed.sys", the product's processor-information driver: device "InfoDriver". Control
//   request 0x222000 with the 32-bit request word `kVtDriverRequestWord` answers one 32-bit word from the
//   kernel's view of the processor: 0x2000 when hardware virtualisation is enabled (the processor
//   feature "virtualisation enabled in firmware", which here is the vmx/svm flag the kernel reports),
//   else 0x1000. Prefix settings change it for tests: "vt_driver.answer" (a number) is answered
//   instead; "vt_driver.open_error" (a Windows error number) makes opening the device fail with it;
//   "vt_driver.request_error" makes the request fail with it.
//
// Failures leave the Windows error number in the thread's last error: 2 no such device (the driver does
// not run), 1 unknown control code, 87 bad input, 122 output too small, 1617 the driver stopped.
#pragma once

#include <string_view>

#include "platform/win32_error.h"

namespace platform {

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// CTL_CODE(device type, function, method, access).
constexpr DWORD CtlCode(DWORD device_type, DWORD function, DWORD method, DWORD access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr std::string_view kVtDriverFileName = "cpuinfo_signed.sys";
inline constexpr std::string_view kVtDriverDeviceName = "InfoDriver";
// FILE_DEVICE_UNKNOWN, function 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS.
inline constexpr DWORD kVtDriverControlCode = CtlCode(0x22, 0x800, 0, 0);
static_assert(kVtDriverControlCode == 0x222000);
inline constexpr DWORD kVtDriverRequestWord = 0x56540001;
inline constexpr DWORD kVtDriverAnswerEnabled = 0x2000;
inline constexpr DWORD kVtDriverAnswerDisabled = 0x1000;

struct DeviceHandleData;
using DEVICE_HANDLE = DeviceHandleData*;

// Only "\\.\<device>" paths, opened with OPEN_EXISTING; null on failure.
DEVICE_HANDLE CreateDeviceFile(std::string_view path, DWORD desired_access, DWORD share_mode,
                               DWORD creation_disposition, DWORD flags_and_attributes);
// METHOD_BUFFERED: `in` and `out` may be the same buffer. `returned` gets the bytes written to `out`.
bool DeviceIoControl(DEVICE_HANDLE device, DWORD control_code, const void* in, DWORD in_size, void* out,
                     DWORD out_size, DWORD* returned);
bool CloseDeviceHandle(DEVICE_HANDLE device);

}  // namespace platform
