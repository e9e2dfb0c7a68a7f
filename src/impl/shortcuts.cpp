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

// Places the spec's link name in `folder` and writes the link there, or beside a foreign file that
// holds the name.
bool PlaceAndCreate(ShortcutSpec& spec, const std::string& folder) {
  if (folder.empty()) return false;
  spec.link = platform::JoinWindowsPath(folder, spec.link);
  if (NameTaken(spec.link) && !IsProductShortcut(spec.link)) {
    spec.link = WithClashSuffix(spec.link);
    // Only the product's own link may be replaced under the second name too.
    if (NameTaken(spec.link) && !IsProductShortcut(spec.link)) return false;
  }
  return CreateShellLink(spec);
}

}  // namespace

std::string GetShortcutTitle() {
  return GetClientType() == kClientTypeLarkspur ? "Pomaro：Larkspur" : kDefaultShortcutTitle;
}

void SaveLastLnk(const std::string& title) {
  WriteRegistryString(platform::HKEY_CURRENT_USER, MultiInst::Instance().GetEnvKey() + "\\Values", "LastLnk", title);
}

bool CreateStoreShortcut(ShortcutCreator creator, int32_t from) {
  ShortcutSpec spec;
  spec.target =
      platform::JoinWindowsPath(MultiInst::Instance().GetModuleDir(kModuleApplication, true), "QuenlixLauncher.exe");
  spec.arguments = BuildCommandLine({{"from", std::to_string(from)}, {"launch-proc-name", "QuenlixStore.exe"}});
  spec.link = std::string(kDefaultShortcutTitle) + ".lnk";
  if (from == kFromDesktop) {
    const std::string title = GetShortcutTitle();
    spec.link = title + ".lnk";
    SaveLastLnk(title);
  }
  return creator(spec);
}

bool CreateDesktopShortcutAndMark() {
  if (!CreateStoreShortcut(&CreateDesktopShortcut, kFromDesktop)) return false;
  RegistryMark(kDesktopLinkMarkName).SetMarked();
  return true;
}

bool CreateDesktopShortcut(ShortcutSpec& spec) {
  const std::string folder = platform::KnownFolderPath(platform::KnownFolder::kDesktop);
  if (folder.empty() || platform::CreateFolders(folder) != platform::ERROR_SUCCESS) return false;
  return PlaceAndCreate(spec, folder);
}

bool CreateStartMenuShortcut(ShortcutSpec& spec) {
  return PlaceAndCreate(spec, platform::KnownFolderPath(platform::KnownFolder::kCommonPrograms));
}

bool IsProductShortcut(const std::string& path) {
  const auto link = platform::LoadShellLink(path);
  return link && link->target.find("Quenlix") != std::string::npos;
}

bool CreateShellLink(const ShortcutSpec& spec) {
  platform::ShellLink link;
  link.target = spec.target;
  link.description = spec.description;
  link.arguments = spec.arguments;
  link.icon_location = spec.icon;
  return platform::SaveShellLink(spec.link, link) == platform::ERROR_SUCCESS;
}
