// Small helpers over the system that several parts of the installer share: elevation, privileges,
// the running executable and file versions, GUID text, URL encoding, special folders, the access of
// shared named objects, and the clipboard's exception and guard types.
//
// Paths are Windows paths in UTF-8 (the platform layer maps them to the host).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/object_access.h"

// Whether the process runs elevated (platform::IsElevated).
bool IsProcessElevated();

// Privileges of the process token. The host has no token privileges to adjust: both succeed and
// change nothing, which is what a token that holds the privilege would answer.
bool SetPrivilege(bool enable, std::string_view privilege_name);
bool DisablePrivilege(std::string_view privilege_name);

// True when the machine reports Windows version 6.1 (the prefix setting "windows.version").
bool IsWindows7();

// The running executable's Windows path (platform::ExecutablePath), its file name, and the same path
// computed once and kept for the process.
std::string GetExecutablePath();
std::string GetExecutableName();
std::string GetRunningExecutablePath();
// The folder of the running executable, without a trailing backslash.
std::string GetCurrentModuleDirectory();

// The "FileVersion" text of a file's version record without trailing zero characters; empty when the
// file has none or cannot be read.
std::string GetFileVersionString(std::string_view path);
// The running installer's file version as "a.b.c.d", or "1.0.0.0" when it has none.
std::string GetInstallerVersion();

// A new GUID as 36 upper-case hexadecimal characters in 8-4-4-4-12 groups, no braces; all zeros when
// the system's random source fails.
std::string NewGuidString();

// Percent-encoding: ASCII letters, digits and "-._~" stay; every other byte becomes %XX (upper case).
std::string UrlEncode(std::string_view text);

// The access given to named objects shared between the product's processes (built once); null when
// it could not be built.
const platform::ObjectAccess* GetSharedObjectSecurityAttributes();

// The temporary service of the virtualisation-state probe, and the mark the probe writes into the keys
// of the services it creates.
inline constexpr const char* kVtProbeServiceName = "GET_VT";
inline constexpr const char* kVtProbeOwnerValue = "QuenlixOwner";
inline constexpr const char* kVtProbeOwnerMark = "VtDriverProbe";

// Stops and deletes the service "GET_VT" when the probe created it (it carries the probe's mark); a
// service of that name that somebody else registered is left alone. True when a marked service existed
// and could be opened (which needs an elevated process).
bool RemoveVtProbeService();

// CSIDL numbers of the special folders the installer asks for.
inline constexpr int kCsidlDesktop = 0x00;
inline constexpr int kCsidlPrograms = 0x02;
inline constexpr int kCsidlStartMenu = 0x0b;
inline constexpr int kCsidlDesktopDirectory = 0x10;
inline constexpr int kCsidlCommonStartMenu = 0x16;
inline constexpr int kCsidlCommonPrograms = 0x17;
inline constexpr int kCsidlCommonDesktopDirectory = 0x19;
inline constexpr int kCsidlAppData = 0x1a;
inline constexpr int kCsidlLocalAppData = 0x1c;
inline constexpr int kCsidlCommonAppData = 0x23;
inline constexpr int kCsidlWindows = 0x24;
inline constexpr int kCsidlSystem = 0x25;
inline constexpr int kCsidlProgramFiles = 0x26;
inline constexpr int kCsidlProfile = 0x28;
inline constexpr int kCsidlProgramFilesX86 = 0x2a;

// The path of a special folder; empty for a CSIDL the machine does not know. Known paths are cached
// for the process (a reader-writer lock guards the cache); unknown ones are asked again every time.
std::string GetUserFolderPath(int csidl);

namespace base::clipboard {

// A failed clipboard step: its name and the system error code.
struct ClipboardException : std::exception {
  ClipboardException(const char* message, int error_code);
  const char* what() const noexcept override;
  int error_code() const { return error_code_; }

 private:
  std::string message_;
  int error_code_;
};

}  // namespace base::clipboard

// Scope guard of one clipboard operation: closes the clipboard when it was opened (through the
// closing step the clipboard code gives it), then frees memory allocated for the clipboard that was
// not handed over. Memory that the clipboard took must be taken out with `TakePending` first.
class ClipboardGuard {
 public:
  explicit ClipboardGuard(std::function<void()> close_clipboard);
  ~ClipboardGuard();
  ClipboardGuard(const ClipboardGuard&) = delete;
  ClipboardGuard& operator=(const ClipboardGuard&) = delete;

  bool opened = false;
  std::unique_ptr<std::string> pending;
  std::unique_ptr<std::string> TakePending() { return std::move(pending); }

 private:
  std::function<void()> close_;
};
