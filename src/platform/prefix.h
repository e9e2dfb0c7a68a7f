// The machine the installer sees.
//
// Everything the installer believes to be a Windows machine (drives, known folders, the registry,
// named kernel objects, machine-wide settings) lives in one folder on the host: the prefix. It is
// named by QUENLIX_PREFIX, or ~/.quenlix without it. The code above this layer works with Windows
// paths; `ToHostPath` is the one place where a Windows path becomes a host path.
#pragma once

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Host folder of the prefix, created with drive_c/, dosdevices/ and the known folders on first use.
// The prefix is read from the environment once; `ReloadPrefix` reads it again (tests that switch
// prefixes within one process call it).
const std::filesystem::path& PrefixDir();
void ReloadPrefix();

// Creates the layout of a prefix in `dir` (idempotent).
bool EnsurePrefixLayout(const std::filesystem::path& dir);

// Maps a Windows path to its host path. Accepted forms: "C:\a\b", "C:/a/b", "\\?\C:\a",
// "\\?\UNC\server\share\a", "\\server\share\a", "\\.\C:\a" and a rooted path without a drive ("\a",
// taken on drive C). Z: is the host's root unless dosdevices links it elsewhere. Components are matched without case against what exists on disk; ".." never
// climbs above the drive's root. Relative paths, bare drive-relative forms ("C:a") and device
// names give no value.
std::optional<std::filesystem::path> ToHostPath(std::string_view windows_path);

// The inverse: "C:\..." for drive_c, the drive letter of a dosdevices link for a path below one, and
// for any other host path "Z:" followed by it (Z: is the host's root, as in Wine, unless the prefix
// links Z: elsewhere). No value when the path cannot be made absolute.
std::optional<std::string> ToWindowsPath(const std::filesystem::path& host_path);

// Normalises a Windows path: forward slashes become backslashes, "\\?\" is removed, the drive letter
// is upper-cased, "." and ".." are resolved, repeated separators are folded, no trailing backslash
// (except after "C:"). Returns the input unchanged when it is not an absolute Windows path.
std::string NormalizeWindowsPath(std::string_view windows_path);

// Joins a Windows folder and a relative part with one backslash.
std::string JoinWindowsPath(std::string_view folder, std::string_view part);

// Known folders, as Windows paths of this machine.
enum class KnownFolder {
  kWindows,              // C:\Windows
  kSystem,               // C:\Windows\System32
  kProgramFiles,         // C:\Program Files
  kProgramFilesX86,      // C:\Program Files (x86)
  kProgramData,          // C:\ProgramData
  kUserProfile,          // C:\Users\<user>
  kLocalAppData,         // C:\Users\<user>\AppData\Local
  kRoamingAppData,       // C:\Users\<user>\AppData\Roaming
  kTemp,                 // C:\Users\<user>\AppData\Local\Temp
  kDesktop,              // C:\Users\<user>\Desktop
  kStartMenu,            // C:\Users\<user>\AppData\Roaming\Microsoft\Windows\Start Menu
  kPrograms,             // ...\Start Menu\Programs
  kCommonDesktop,        // C:\Users\Public\Desktop
  kCommonStartMenu,      // C:\ProgramData\Microsoft\Windows\Start Menu
  kCommonPrograms,       // ...\Start Menu\Programs (all users)
};
std::string KnownFolderPath(KnownFolder folder);

// The Windows user name of this machine (the host user's name).
const std::string& UserName();

// Machine-wide settings of the prefix: the JSON object in <prefix>/settings.json, parsed once and again
// whenever the file has changed (tests and the demo rewrite it while programs run). Values may be strings, numbers or booleans; they are
// returned as text (numbers in decimal, booleans as "1"/"0"). No value when the file or key is missing.
// A file that cannot be read or parsed as an object is logged (platform/layer_log.h) with its error,
// once until it changes, and every setting takes its default; so is, once per setting, a value of
// another JSON type (null, array, object) or an integer setting that holds no integer.
std::optional<std::string> GetSetting(std::string_view key);
std::string GetSetting(std::string_view key, std::string_view fallback);
long long GetSettingInt(std::string_view key, long long fallback);
// A time-out in milliseconds: a negative or unreadable value is logged and gives `fallback`; a value
// beyond `ceiling` (also one too large for any integer) gives `ceiling`, "no end" for the caller.
long long GetSettingMs(std::string_view key, long long fallback,
                       long long ceiling = std::numeric_limits<long long>::max());
// Writes one setting (tests, the demo); the file is replaced atomically. Fails, leaving it as it is,
// when the file is there but cannot be read or parsed.
bool SetSetting(std::string_view key, std::string_view value);

// Folder of the named kernel objects of this prefix, on tmpfs: /dev/shm/quenlix-<hash of prefix>/, open
// to the owner and the product's group (object_access.h).
// `ObjectPath` maps an object name to its file: "Global\X" to global/X, "Local\X" and a name without
// namespace to local-<session>/X. The session is QUENLIX_SESSION, else 1. Characters that a file name
// cannot carry are escaped, so that two different names never share a file. Folders are created.
std::filesystem::path ObjectDir();
std::filesystem::path ObjectPath(std::string_view object_name);
int SessionId();
// The file of an object name without creating any folder (what the object layer uses on its paths
// that run for every open and close).
std::string ObjectFilePath(std::string_view object_name);
// Creates the folders of an object file (the object folder and its namespace folder).
bool EnsureObjectFolders(const std::string& object_file);
// EnsureObjectFolders once per folder and process: objects are opened by paths below folders that
// must be folders, never links to elsewhere (a damaged or planted object folder). The folders come
// back through EnsureObjectFolders when the last object of a prefix has removed them.
bool CheckObjectFolders(const std::string& object_file);
// Removes what stands at an object's path when it is no object file (a symbolic link, a folder, a
// pipe, a socket or a device): no process can hold such an entry as an object. A link goes itself,
// never what it points to; a folder only when empty. Logged. True when the path is free afterwards.
bool RemoveStrayObjectEntry(const std::string& object_file);
// Removes the namespace folder of an object file, and the object folder, when they are empty. Each
// process does it for the folders it used when it exits, so that after the last one nothing of the
// prefix stays on tmpfs.
void RemoveEmptyObjectFolders(const std::string& object_file);

}  // namespace platform
