/*
 * Wraps the platform layer's queries for the executable path, version records and the OS version
 * into plain string results. The running program's path is read once and kept; a version lookup
 * maps a Windows path to a host file, using the executable's own host path when the path names the
 * running program.
 */
#include "common/module_version.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "platform/executable.h"
#include "platform/os_version.h"
#include "platform/prefix.h"

bool IsWindows7() {
  const platform::NtVersion v = platform::GetNtVersionNumbers();
  return v.major == 6 && v.minor == 1;
}

std::string GetExecutablePath() { return platform::ExecutablePath(); }

std::string GetExecutableName() {
  const std::string path = GetExecutablePath();
  const size_t cut = path.find_last_of("\\/");
  // Both separators count, so "C:\\a/b.exe" gives "b.exe"; a path without either is returned
  // whole.
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string GetRunningExecutablePath() {
  static const std::string path = platform::ExecutablePath();
  return path;
}

std::string GetCurrentModuleDirectory() {
  std::string path = GetRunningExecutablePath();
  const size_t cut = path.find_last_of("\\/");
  // A path without a separator gives an empty folder, not the path itself.
  if (cut == std::string::npos) return {};
  path.resize(cut);
  return path;
}

namespace {

std::optional<std::filesystem::path> HostFileOf(std::string_view path) {
  // The running program is read from its own file, wherever it lies.
  const std::string running = GetRunningExecutablePath();
  // Both sides go through the same normalisation before the comparison, so two spellings of the
  // running program's path still match.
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
  // This fallback is also what the caller gets when the record cannot be read at all.
  if (!info) return "1.0.0.0";
  const auto& v = info->file_version;
  return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
}
