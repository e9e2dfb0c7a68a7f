#include "impl/shortcuts.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "common/cmdline_util.h"
#include "common/product/multi_inst.h"
#include "common/product/store_settings.h"
#include "common/registry_util.h"
#include "platform/file.h"
#include "platform/prefix.h"
#include "platform/shell_link.h"

namespace {

constexpr int32_t kClientTypeLarkspur = 4;
constexpr const char* kClashSuffix = "-手机版";

// Whether anything (a file, a folder, a link, even a dangling one) has the name; a name whose state
// cannot be read counts as free, and writing there then fails on its own.
bool NameTaken(const std::string& path) {
  const auto host = platform::ToHostPath(path);
  if (!host) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(*host, ec));
}

// The path with the clash suffix before the file name's extension.
std::string WithClashSuffix(const std::string& path) {
  const auto slash = path.rfind('\\');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + kClashSuffix;
  return path.substr(0, dot) + kClashSuffix + path.substr(dot);
}

// Places the shortcut's link name in `folder` and writes the link there, or beside a foreign file that
// holds the name.
bool PlaceAndCreate(Shortcut& shortcut, const std::string& folder) {
  if (folder.empty()) return false;
  shortcut.link = platform::JoinWindowsPath(folder, shortcut.link);
  if (NameTaken(shortcut.link) && !IsProductShortcut(shortcut.link)) {
    shortcut.link = WithClashSuffix(shortcut.link);
    // Only the product's own link may be replaced under the second name too.
    if (NameTaken(shortcut.link) && !IsProductShortcut(shortcut.link)) return false;
  }
  return CreateShellLink(shortcut);
}

}  // namespace

std::string GetShortcutTitle() {
  return GetClientType() == kClientTypeLarkspur ? "Pomaro：Larkspur" : kDefaultShortcutTitle;
}

void SaveLastLnk(const std::string& title) {
  WriteRegistryString(platform::HKEY_CURRENT_USER, MultiInst::Instance().GetEnvKey() + "\\Values", "LastLnk", title);
}

bool CreateStoreShortcut(ShortcutCreator creator, int32_t from) {
  Shortcut shortcut;
  shortcut.target =
      platform::JoinWindowsPath(MultiInst::Instance().GetModuleDir(kModuleApplication, true), "QuenlixLauncher.exe");
  shortcut.arguments = BuildCommandLine({{"from", std::to_string(from)}, {"launch-proc-name", "QuenlixStore.exe"}});
  shortcut.link = std::string(kDefaultShortcutTitle) + ".lnk";
  if (from == kFromDesktop) {
    const std::string title = GetShortcutTitle();
    shortcut.link = title + ".lnk";
    SaveLastLnk(title);
  }
  return creator(shortcut);
}

bool CreateDesktopShortcutAndMark() {
  if (!CreateStoreShortcut(&CreateDesktopShortcut, kFromDesktop)) return false;
  RegistryMark(kDesktopLinkMarkName).SetMarked();
  return true;
}

bool CreateDesktopShortcut(Shortcut& shortcut) {
  const std::string folder = platform::KnownFolderPath(platform::KnownFolder::kDesktop);
  if (folder.empty() || platform::CreateFolders(folder) != platform::ERROR_SUCCESS) return false;
  return PlaceAndCreate(shortcut, folder);
}

bool CreateStartMenuShortcut(Shortcut& shortcut) {
  return PlaceAndCreate(shortcut, platform::KnownFolderPath(platform::KnownFolder::kCommonPrograms));
}

bool IsProductShortcut(const std::string& path) {
  const auto link = platform::LoadShellLink(path);
  return link && link->target.find("Quenlix") != std::string::npos;
}

bool CreateShellLink(const Shortcut& shortcut) {
  platform::ShellLink link;
  link.target = shortcut.target;
  link.description = shortcut.description;
  link.arguments = shortcut.arguments;
  link.icon_location = shortcut.icon;
  return platform::SaveShellLink(shortcut.link, link) == platform::ERROR_SUCCESS;
}
