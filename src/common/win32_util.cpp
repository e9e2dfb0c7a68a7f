/*
 * Thin wrappers over the platform layer that several parts of the installer share. Two pieces of
 * state live here: the running executable's path, computed on first use, and a process-wide cache
 * of special-folder paths guarded by a reader-writer lock. The clipboard guard is filled by its
 * user (`opened`, `pending`); its destructor closes the clipboard and frees whatever was not taken
 * out.
 */
#include "common/win32_util.h"

#include "common/registry_util.h"
#include "platform/service_control.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/elevation.h"
#include "platform/executable.h"
#include "platform/guid.h"
#include "platform/os_version.h"
#include "platform/prefix.h"
#include "platform/services.h"

bool IsProcessElevated() { return platform::IsElevated(); }

bool SetPrivilege(bool /*enable*/, std::string_view /*privilege_name*/) { return true; }

// SetPrivilege always returns true, so this does too.
bool DisablePrivilege(std::string_view privilege_name) { return SetPrivilege(false, privilege_name); }

// Only 6.1 counts; 6.0 or 6.2 give false.
bool IsWindows7() {
  const platform::NtVersion v = platform::GetNtVersionNumbers();
  return v.major == 6 && v.minor == 1;
}

std::string GetExecutablePath() { return platform::ExecutablePath(); }

// Cuts after the last slash or backslash: "C:\app\setup.exe" gives "setup.exe". A path without
// either is returned whole.
std::string GetExecutableName() {
  const std::string path = GetExecutablePath();
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The function-local static is set once, on the first call, in a thread-safe way. Every later call
// returns a copy of that first answer.
std::string GetRunningExecutablePath() {
  static const std::string path = platform::ExecutablePath();
  return path;
}

// "C:\app\setup.exe" gives "C:\app" and "C:\setup.exe" gives "C:". A path with no separator gives
// an empty string.
std::string GetCurrentModuleDirectory() {
  std::string path = GetRunningExecutablePath();
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return {};
  path.resize(cut);
  return path;
}

namespace {

// Both paths are compared after the platform's normalisation. Any other path goes through
// ToHostPath, whose empty optional makes GetFileVersionString return an empty text.
std::optional<std::filesystem::path> HostFileOf(std::string_view path) {
  // The running program is read from its own file, wherever it lies.
  const std::string running = GetRunningExecutablePath();
  if (!running.empty() && platform::NormalizeWindowsPath(path) == platform::NormalizeWindowsPath(running)) {
    return platform::ExecutableHostPath();
  }
  return platform::ToHostPath(path);
}

}  // namespace

std::string GetFileVersionString(std::string_view path) {
  auto host = HostFileOf(path);
  if (!host) return {};
  auto info = platform::ReadFileVersion(*host);
  if (!info) return {};
  std::string text = info->file_version_text;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string GetInstallerVersion() {
  auto info = platform::ReadFileVersion(platform::ExecutableHostPath());
  if (!info) return "1.0.0.0";
  const auto& v = info->file_version;
  return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
}

std::string NewGuidString() {
  platform::Guid g;
  platform::NewGuid(&g);  // a failure leaves the all-zero GUID
  // data1 is printed as 8 digits and data2 and data3 as 4 each. The eight data4 bytes are printed
  // as 2 digits each, split two then six, all zero-padded upper-case hexadecimal.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

// High nibble first, then low: a space becomes "%20", the UTF-8 bytes C3 A9 become "%C3%A9". The
// reserve covers the worst case of every byte encoded.
std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

const platform::ObjectAccess* GetSharedObjectSecurityAttributes() { return &platform::SharedObjectAccess(); }

// False when the service record cannot be opened or lacks the owner mark. Once the mark matches,
// the answer is true even if stopping or deleting fails.
bool RemoveVtProbeService() {
  constexpr std::string_view kService = kVtProbeServiceName;
  if (platform::OpenServiceRecord(kService) != platform::ERROR_SUCCESS) return false;
  if (ReadRegistryString(platform::HKEY_LOCAL_MACHINE, platform::ServiceRegistryKey(kService), kVtProbeOwnerValue,
                         "") != kVtProbeOwnerMark) {
    return false;
  }
  platform::StopServiceRecord(kService);    // the answer does not matter
  platform::DeleteServiceRecord(kService);  // nor does this one
  return true;
}

namespace {

// Both desktop numbers map to the same folder. The cache in GetUserFolderPath is keyed by the full
// number, so 0x801a and 0x1a are cached as separate entries.
std::optional<platform::KnownFolder> KnownFolderOf(int csidl) {
  using K = platform::KnownFolder;
  switch (csidl & 0xFF) {  // flag bits such as CSIDL_FLAG_CREATE do not change the folder
    case kCsidlDesktop:
    case kCsidlDesktopDirectory: return K::kDesktop;
    case kCsidlPrograms: return K::kPrograms;
    case kCsidlStartMenu: return K::kStartMenu;
    case kCsidlCommonStartMenu: return K::kCommonStartMenu;
    case kCsidlCommonPrograms: return K::kCommonPrograms;
    case kCsidlCommonDesktopDirectory: return K::kCommonDesktop;
    case kCsidlAppData: return K::kRoamingAppData;
    case kCsidlLocalAppData: return K::kLocalAppData;
    case kCsidlCommonAppData: return K::kProgramData;
    case kCsidlWindows: return K::kWindows;
    case kCsidlSystem: return K::kSystem;
    case kCsidlProgramFiles: return K::kProgramFiles;
    case kCsidlProfile: return K::kUserProfile;
    case kCsidlProgramFilesX86: return K::kProgramFilesX86;
    default: return std::nullopt;
  }
}

std::shared_mutex g_folder_mutex;
std::map<int, std::string>& FolderCache() {
  // Allocated and never deleted, so the cache stays usable while other statics are destroyed.
  static auto* cache = new std::map<int, std::string>();
  return *cache;
}

}  // namespace

// Reads under a shared lock and asks the platform with no lock held. It then inserts under an
// exclusive lock, where emplace keeps any entry another thread added first. Empty answers are
// never cached.
std::string GetUserFolderPath(int csidl) {
  {
    std::shared_lock lock(g_folder_mutex);
    auto it = FolderCache().find(csidl);
    if (it != FolderCache().end()) return it->second;
  }
  auto folder = KnownFolderOf(csidl);
  std::string path = folder ? platform::KnownFolderPath(*folder) : std::string();
  if (path.empty()) return path;
  std::unique_lock lock(g_folder_mutex);
  return FolderCache().emplace(csidl, path).first->second;  // a value put there meanwhile stays
}

namespace base::clipboard {

// A null message is kept as an empty text.
ClipboardException::ClipboardException(const char* message, int error_code)
    : message_(message ? message : ""), error_code_(error_code) {}

const char* ClipboardException::what() const noexcept { return message_.c_str(); }

}  // namespace base::clipboard

ClipboardGuard::ClipboardGuard(std::function<void()> close_clipboard) : close_(std::move(close_clipboard)) {}

// The closer runs only when the user set `opened` and a closer was given. Resetting `pending`
// frees a buffer that TakePending did not move out.
ClipboardGuard::~ClipboardGuard() {
  if (opened && close_) close_();
  pending.reset();
}
