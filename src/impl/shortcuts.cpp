#include "impl/shortcuts.h"

#include <map>

#include "common/cmdline_util.h"
#include "common/product/multi_inst.h"
#include "common/product/store_settings.h"
#include "common/registry_util.h"
#include "platform/file.h"
#include "platform/prefix.h"
#include "platform/shell_link.h"

namespace {

constexpr int32_t kFromDesktop = 2;
constexpr int32_t kClientTypeLarkspur = 4;

bool FileExists(const std::string& path) {
  const auto host = platform::ToHostPath(path);
  std::error_code ec;
  return host && std::filesystem::exists(std::filesystem::symlink_status(*host, ec));
}

// Places the spec's link name in `folder`, next to a foreign file of that name when there is one.
bool PlaceAndCreate(ShortcutSpec& spec, const std::string& folder) {
  if (folder.empty()) return false;
  spec.link = platform::JoinWindowsPath(folder, spec.link);
  if (FileExists(spec.link) && !IsProductShortcut(spec.link)) {
    // A file that is not the product's link holds the name: it stays, and the link goes beside it.
    const auto dot = spec.link.rfind('.');
    const auto slash = spec.link.rfind('\\');
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = has_ext ? spec.link.substr(0, dot) : spec.link;
    const std::string ext = has_ext ? spec.link.substr(dot) : std::string();
    spec.link = stem + "-手机版" + ext;
    // Only a product link may be cleared from the suffixed name; a foreign file there stays too.
    if (FileExists(spec.link)) {
      if (!IsProductShortcut(spec.link)) return false;
      platform::RemoveFile(spec.link);
    }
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

void CreateDesktopShortcutAndMark() {
  if (CreateStoreShortcut(&CreateDesktopShortcut, kFromDesktop)) RegistryMark(kDesktopLinkMarkName).SetMarked();
}

bool CreateDesktopShortcut(ShortcutSpec& spec) {
  const std::string folder = platform::KnownFolderPath(platform::KnownFolder::kDesktop);
  if (folder.empty() || platform::CreateFolders(folder) != platform::win32_errors::ERROR_SUCCESS) return false;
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
  return platform::SaveShellLink(spec.link, link) == platform::win32_errors::ERROR_SUCCESS;
}
