/*
 * Maps a CSIDL number to one of the platform's known folders, asks the platform for that folder's
 * path and keeps each non-empty answer in a process-wide map. A lookup first tries the map under
 * the shared lock, so readers never block one another; only a miss asks the platform and then
 * takes the exclusive lock to insert.
 */
#include "common/known_folders.h"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/never_destroyed.h"
#include "platform/prefix.h"

namespace {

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
  static base::NeverDestroyed<std::map<int, std::string>> cache;
  return *cache;
}

}  // namespace

std::string GetUserFolderPath(int csidl) {
  {
    std::shared_lock lock(g_folder_mutex);
    // The key is the number as passed, flag bits included, so 0x801a and 0x1a are cached apart
    // although both name the same folder.
    auto it = FolderCache().find(csidl);
    if (it != FolderCache().end()) return it->second;
  }
  auto folder = KnownFolderOf(csidl);
  std::string path = folder ? platform::KnownFolderPath(*folder) : std::string();
  // An empty path is returned without being cached, so the platform is asked again on the next
  // call.
  if (path.empty()) return path;
  std::unique_lock lock(g_folder_mutex);
  return FolderCache().emplace(csidl, path).first->second;  // a value put there meanwhile stays
}
