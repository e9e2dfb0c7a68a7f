// Special folders by CSIDL number.
#pragma once

#include <string>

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
