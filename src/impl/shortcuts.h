// The product's shortcuts: shell links that start the launcher, which starts the store, with a from
// code (2 desktop, 4 Start menu). They are written as real .lnk files (platform/shell_link.h).
//
// A file that is not the product's own link never loses its name: the link then goes beside it, under
// the name with "-手机版" before the extension, and when that name is taken by a foreign file too, no
// link is written. Nothing else is deleted or replaced.
#pragma once

#include <cstdint>
#include <string>

struct Shortcut {
  std::string target;
  std::string link;  // the file name, then, once a creator placed it, the full path
  std::string arguments;
  std::string description;
  std::string icon;
};

using ShortcutCreator = bool (*)(Shortcut& shortcut);

inline constexpr int32_t kFromDesktop = 2;
inline constexpr int32_t kFromStartMenu = 4;
inline constexpr const char* kDefaultShortcutTitle = "HalvernPomaro-畅玩手机软件游戏";
inline constexpr const char* kDesktopLinkMarkName = "pcpmo.sdk.desktop_link.mark";

// Fills the shortcut for the from code (the desktop's name is its title, which is kept as "LastLnk" first)
// and hands it to the creator; the creator's result.
bool CreateStoreShortcut(ShortcutCreator creator, int32_t from);
// The desktop link; sets the mark "pcpmo.sdk.desktop_link.mark" when it was written. True when it was.
bool CreateDesktopShortcutAndMark();
// Place the link in the user's desktop folder (created when missing) or in the all-users Start-menu
// programs folder, and write it; true when it was saved.
bool CreateDesktopShortcut(Shortcut& shortcut);
bool CreateStartMenuShortcut(Shortcut& shortcut);
// True when the file is a shell link whose target contains "Quenlix" (case-sensitive).
bool IsProductShortcut(const std::string& path);
// Writes the link at shortcut.link (a full path); true when it was saved.
bool CreateShellLink(const Shortcut& shortcut);
std::string GetShortcutTitle();
void SaveLastLnk(const std::string& title);
