// The running executable (its path, name and folder), file versions, and the Windows version check.
//
// Paths are Windows paths in UTF-8 (the platform layer maps them to the host).
#pragma once

#include <string>
#include <string_view>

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
