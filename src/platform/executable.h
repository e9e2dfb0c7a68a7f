// The running program: its path, its version, and the versions of other files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/version_record.h"

namespace platform {

// Host path of the running program (/proc/self/exe), read once.
const std::filesystem::path& ExecutableHostPath();

// The running program as the installer sees it: its Windows path when it lies on a drive of the
// prefix (for example C:\Users\me\Downloads\QuenlixInstaller.exe); otherwise, as Wine does for the
// host's own files, "Z:" followed by its host path with backslashes (Z:\home\me\build\installer).
// Such a Z: path names the program but reaches no file through `ToHostPath` unless the prefix has a
// z: drive; the program's own file is read through `ExecutableHostPath`.
std::string ExecutablePath();

// The version record of a host file (version_record.h); no value when the file cannot be read or
// carries no valid record.
std::optional<FileVersionInfo> ReadFileVersion(const std::filesystem::path& host_path);

// Appends a version record to a host file (build tools and tests stamp stand-in modules with it).
bool AppendVersionRecord(const std::filesystem::path& host_path, const FileVersionInfo& info);

}  // namespace platform
