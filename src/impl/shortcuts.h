// The product's shortcuts: shell links that start the launcher, which starts the store, with a from
// code (2 desktop, 4 Start menu).
#pragma once

#include <cstdint>
#include <string>

struct ShortcutSpec {
  std::string target;
  std::string link;  // the file name, then, once a creator placed it, the full path
  std::string arguments;
  std::string description;
  std::string icon;
};

using ShortcutCreator = bool (*)(ShortcutSpec& spec);

inline constexpr const char* kDefaultShortcutTitle = "HalvernPomaro-畅玩手机软件游戏";
inline constexpr const char* kDesktopLinkMarkName = "pcpmo.sdk.desktop_link.mark";

bool CreateStoreShortcut(ShortcutCreator creator, int32_t from);
void CreateDesktopShortcutAndMark();
bool CreateDesktopShortcut(ShortcutSpec& spec);
bool CreateStartMenuShortcut(ShortcutSpec& spec);
// True when the link file's target contains "Quenlix" (case-sensitive).
bool IsProductShortcut(const std::string& path);
bool CreateShellLink(const ShortcutSpec& spec);
std::string GetShortcutTitle();
void SaveLastLnk(const std::string& title);
