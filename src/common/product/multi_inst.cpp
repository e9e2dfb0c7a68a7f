/*
 * Works out where a product installation lives and which registry keys, folders and version texts
 * belong to it. One instance, built on the first call to Instance(), is filled once by Init or
 * InitForExecutable from the running executable's path: a base registry key, a per-user data
 * folder and an install root. Every other member, and the free functions that reach the keys
 * through Instance(), reads those fields, so initialisation must run first. When the flag file
 * sits beside the executable, key and data folder gain a suffix hashed from the normalised install
 * root, so side-by-side copies stay apart. The install root sits behind a mutex because
 * SetInstallPath can replace it later.
 */
#include "common/product/multi_inst.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/never_destroyed.h"
#include "common/hash_util.h"
#include "common/process_util.h"
#include "common/registry_util.h"
#include "common/string_util.h"
#include "common/module_version.h"
#include "common/known_folders.h"
#include "platform/file.h"
#include "platform/prefix.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

namespace {

// Prefix of every base key ("SOFTWARE\<maker>\<product>"), of the data folder name and the folder
// under Temp.
constexpr const char* kMaker = "Halvern";
// Its presence in the executable's folder switches the instance into multi-instance mode.
constexpr const char* kFlagFile = "dist_nb.dll";
constexpr const char* kBoxProduct = "QuenlixBox";
constexpr const char* kBoxService = "QuillSVC.exe";
constexpr const char* kBoxVersionFile = "VERSION";
constexpr const char* kDataRootValue = "QuenlixData";
constexpr const char* kDefaultDataRoot = "C:\\QuenlixData";
constexpr const char* kFallbackProgramFiles = "C:\\Program Files";
constexpr const char* kFallbackAppData = "C:\\Program Files\\Appdata";
// Passed as the default of registry reads, so an absent value can be told apart from a present
// one; ReadEnvString treats it like an empty value.
constexpr const char* kEnvPlaceholder = "DEFAULT_VALUE";

// A module's folder under the install root and its subkey under the base key; the two need not
// match.
struct ModuleNames {
  const char* folder;
  const char* key;
};
// Indexed by module number in ModuleDirName and GetRegistryKey; a number outside the table gets no
// folder and the base key.
constexpr std::array<ModuleNames, 14> kModules = {{
    {"Data", "Other"},
    {"Application", "Quenlix"},
    {"QuenlixBox", "QuenlixBox"},
    {"Image", "Image"},
    {"ZwrkRuntime", "ZwrkRuntime"},
    {"Gravik", "Gravik"},
    {"HubloApplet", "HubloApplet"},
    {"KeltLaunch", "RedudiZevezIvovaro"},
    {"", ""},
    {"", ""},
    {"", ""},
    {"", ""},
    {"Ostrel", "Ostrel"},
    {"Knowledgebase", "Knowledgebase"},
}};

// Indexed by GetDataSubdir; ".." and "." give the folder above the user data folder and that
// folder itself.
constexpr std::array<const char*, 12> kDataSubdirs = {
    "..", ".", "apps", "config", "db", "offline-page", "web-engine-cache", "zwrk", "resources", "context_menu",
    "cef", "vm"};
// The empty first entry matches GetTempSubdir, which joins nothing for kTempRoot.
constexpr std::array<const char*, 9> kTempSubdirs = {
    "", "resources\\tips", "install-resources", "mode-maps", "cache", "boot-animation", "caton", "crash", "vm"};

std::string Join(std::string_view a, std::string_view b) { return platform::JoinWindowsPath(a, b); }

// An empty known-folder path falls back to the fixed constant, so later joins never start from an
// empty root.
std::string GetKnownFolderOr(int csidl, const char* fallback) {
  std::string p = GetUserFolderPath(csidl);
  return p.empty() ? std::string(fallback) : p;
}

std::optional<fs::path> Host(std::string_view windows_path) { return platform::ToHostPath(windows_path); }

// symlink_status counts a dangling link as present; a path that cannot be mapped to the host, or
// any status error, gives false.
bool Exists(std::string_view windows_path) {
  auto h = Host(windows_path);
  std::error_code ec;
  return h && fs::exists(fs::symlink_status(*h, ec));
}

void CreateFolder(std::string_view windows_path) {
  if (!windows_path.empty()) platform::CreateFolders(windows_path);
}

// Everything before the last separator of either kind, without it: "C:\a\b.exe" gives "C:\a"; no
// separator gives empty.
std::string FolderOf(std::string_view path) {
  const size_t pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos));
}

// Trailing separators are stripped first, so "C:\a\b\" gives "b" rather than an empty name.
std::string LastComponent(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  const size_t pos = path.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// True when the text starts with four dot-separated unsigned numbers ("%u.%u.%u.%u" fills all four).
bool StartsWithFourNumbers(std::string_view s) {
  unsigned a, b, c, d;
  const std::string text(s);
  return std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4;
}

// The version text: at most its first 31 bytes, up to a zero.
std::string ReadVersionFile(std::string_view windows_path) {
  // A version text is a line; anything much larger is no version file.
  constexpr uint64_t kVersionFileLimit = 4096;
  std::string text;
  // A read failure or a file over the limit gives an empty text, which callers treat as no
  // version.
  if (platform::ReadFileToString(windows_path, &text, kVersionFileLimit) != platform::ERROR_SUCCESS) return {};
  text.resize(std::min<size_t>(text.size(), 31));
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace

MultiInst& MultiInst::Instance() {
  // The function-local static is built once on first use, with the language's thread-safe
  // initialisation.
  static base::NeverDestroyed<MultiInst> instance(base::kBuiltBy, [] { return MultiInst(); });
  return *instance;
}

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of a Windows path's root name: "X:", a "\\?" or "\\." prefix, or a UNC "\\server"; 0 without.
size_t RootNameLength(std::string_view p) {
  // Examples: "C:x" gives 2, "\\?\C:" gives 3 (two separators and the '?'), "\\srv\share" gives 5
  // (up to the separator after "srv").
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return 2;
  if (p.size() >= 4 && IsSeparator(p[0]) && IsSeparator(p[1]) && (p[2] == '?' || p[2] == '.') && IsSeparator(p[3]) &&
      (p.size() == 4 || !IsSeparator(p[4]))) {
    return 3;
  }
  if (p.size() >= 3 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2])) {
    const size_t end = p.find_first_of("\\/", 2);
    return end == std::string_view::npos ? p.size() : end;
  }
  return 0;
}

// Root name and root separator, if any.
size_t RootLength(std::string_view p) {
  const size_t n = RootNameLength(p);
  // "C:\x" gives 3 and "C:x" gives 2: the root separator belongs to the root only when it follows
  // the root name.
  return n < p.size() && IsSeparator(p[n]) ? n + 1 : n;
}

// The last component as a file name: empty when the path ends with a separator.
std::string_view FileNamePart(std::string_view p) {
  const size_t root = RootLength(p);
  const size_t pos = p.find_last_of("\\/");
  // A separator inside the root is not a split point: "C:\" gives an empty name, "C:\a\b" gives
  // "b".
  return p.substr(pos == std::string_view::npos || pos < root ? root : pos + 1);
}

// The folder above: the last component removed, then the separators before it unless they are the root.
std::string ParentOf(std::string_view p) {
  const size_t root = RootLength(p);
  // Trace "C:\a\b": the name "b" leaves end 5, the separator is dropped, giving "C:\a"; for "C:\a"
  // end stops at the root, giving "C:\".
  size_t end = p.size() - FileNamePart(p).size();
  while (end > root && IsSeparator(p[end - 1])) --end;
  return std::string(p.substr(0, end));
}

// The lexically normal form of a Windows path: one backslash between components, "." removed, "x\.."
// collapsed, ".." directly under a root dropped; a trailing separator stays, and "." for nothing left.
std::string LexicallyNormal(std::string_view p) {
  if (p.empty()) return {};
  const size_t name_length = RootNameLength(p);
  // Separators inside the root name become backslashes too; the rest of the path is rebuilt from
  // its parts below.
  std::string out(p.substr(0, name_length));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  size_t i = name_length;
  const bool root_dir = i < p.size() && IsSeparator(p[i]);
  while (i < p.size() && IsSeparator(p[i])) ++i;
  std::vector<std::string> parts;
  bool trailing = false;
  while (i < p.size()) {
    size_t end = p.find_first_of("\\/", i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view name = p.substr(i, end - i);
    // Records whether the latest name was followed by a separator; "." and a collapsed ".." set
    // it, so "a\b\.." gives "a\".
    trailing = end < p.size();
    i = end;
    while (i < p.size() && IsSeparator(p[i])) ++i;
    if (name == ".") {
      trailing = true;
    } else if (name == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      trailing = true;
    } else if (name == ".." && root_dir) {
      trailing = true;
    } else {
      parts.emplace_back(name);
    }
  }
  if (root_dir) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k != 0) out += '\\';
    out += parts[k];
  }
  // A trailing separator is never added after "..". Trace "C:/x/./y/../z": parts x, y, z minus y
  // give "C:\x\z".
  if (trailing && !parts.empty() && parts.back() != "..") out += '\\';
  return out.empty() ? "." : out;
}

}  // namespace

std::string InstallRootFromExeDir(std::string_view exe_dir) {
  std::string dir(exe_dir);
  if (StartsWithFourNumbers(FileNamePart(dir))) dir = ParentOf(dir);
  if (base::EqualsIgnoreAsciiCase(FileNamePart(dir), "Application")) {
    // Dropped with every separator before it: "D:\\Application" leaves "D:".
    size_t end = dir.size() - FileNamePart(dir).size();
    while (end > 0 && IsSeparator(dir[end - 1])) --end;
    dir.resize(end);
  }
  std::string normal = LexicallyNormal(dir);
  // "\\?\C:\x" normalises with the prefix kept, then loses its first four characters to give
  // "C:\x".
  if (normal.size() > 4 && (normal.rfind("\\\\?\\", 0) == 0 || normal.rfind("\\\\.\\", 0) == 0)) {
    normal = normal.substr(4);
  }
  return normal;
}

std::string InstanceSuffix(std::string_view install_root) {
  std::string lower(install_root);
  // Only ASCII letters are lowered, so paths differing only in ASCII case share one suffix.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::u16string wide = Utf8ToWide(lower);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t u : wide) {
    // Low byte then high byte gives UTF-16LE bytes regardless of the host's byte order, so the
    // hash is stable across machines.
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return Md5OfBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Later calls do nothing; only the first product name and executable path count.
void MultiInst::Init(std::string_view product_name) {
  if (initialised_) return;
  InitForExecutable(product_name, GetRunningExecutablePath());
}

void MultiInst::InitForExecutable(std::string_view product_name, std::string_view exe_path) {
  if (initialised_) return;
  product_name_ = product_name;
  const std::string m = std::string(kMaker) + "\\" + product_name_;
  box_key_ = std::string("SOFTWARE\\") + kBoxProduct;
  exe_path_ = exe_path;
  const std::string exe_dir = ParentOf(exe_path);
  multi_instance_ = !exe_dir.empty() && Exists(Join(exe_dir, kFlagFile));
  const std::string appdata = GetKnownFolderOr(kCsidlAppData, kFallbackAppData);
  const std::string program_files = GetKnownFolderOr(kCsidlProgramFiles, kFallbackProgramFiles);
  if (multi_instance_) {
    const std::string suffix = InstanceSuffix(InstallRootFromExeDir(exe_dir));
    base_key_ = "SOFTWARE\\" + m + "_" + suffix;
    user_data_folder_ = Join(appdata, m + "_" + suffix);
  } else {
    base_key_ = "SOFTWARE\\" + m;
    user_data_folder_ = Join(appdata, m);
  }
  // The machine hive's InstallPath under the base key wins; without it the root is Program
  // Files\<maker>\<product>.
  std::string root = ReadRegistryString(HKEY_LOCAL_MACHINE, base_key_, "InstallPath", "");
  if (root.empty()) root = Join(program_files, m);
  {
    std::lock_guard lock(root_mutex_);
    install_root_ = root;
  }
  box_folder_ = Join(program_files, kBoxProduct);
  // Must follow the base key and install root: the version file's path comes from the
  // application's registry version and the install root.
  box_version_ = ReadBoxVersionFile();
  initialised_ = true;
}

std::string MultiInst::InstallRoot() const {
  std::lock_guard lock(root_mutex_);
  return install_root_;
}

std::string MultiInst::ModuleDirName(int32_t module) const {
  // Checked before the range test, so this module gets its folder whatever its number.
  if (module == kModuleAiAssistant) return "AiMuffle";
  if (module < 0 || module >= static_cast<int32_t>(kModules.size())) return {};
  return kModules[static_cast<size_t>(module)].folder;
}

std::string MultiInst::GetRegistryKey(int32_t module) const {
  // These modules map to the base key or box key directly instead of a table entry; numbers
  // outside the table also get the base key.
  if (module == kModuleData) return base_key_;
  if (module == kModuleBox) return box_key_;
  if (module == kModuleAiAssistant) return base_key_ + "\\AiMuffle";
  if (module < 0 || module >= static_cast<int32_t>(kModules.size())) return base_key_;
  return base_key_ + "\\" + kModules[static_cast<size_t>(module)].key;
}

std::string MultiInst::GetEnvKey() const { return base_key_ + "\\Env"; }

std::string MultiInst::GetStoreSettingsKey() const { return base_key_ + "\\Settings\\QuenlixStore"; }

std::string MultiInst::GetInstallPath(bool create) const {
  std::string root = InstallRoot();
  if (create) CreateFolder(root);
  return root;
}

// The in-memory root changes even when the registry write fails; the result reports only the
// write.
bool MultiInst::SetInstallPath(std::string_view path) {
  {
    std::lock_guard lock(root_mutex_);
    install_root_ = path;
  }
  return WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, base_key_, "InstallPath", path);
}

std::string MultiInst::GetModuleDir(int32_t module, bool create) const {
  std::string dir;
  if (module == kModuleBox) {
    // A service executable inside the application's version folder wins; without it the fixed
    // folder under Program Files is used.
    const std::string service = Join(Join(GetModuleVersionDir(kModuleApplication, false), kBoxProduct), kBoxService);
    dir = Exists(service) ? FolderOf(service) : box_folder_;
  } else {
    const std::string root = GetInstallPath(create);
    dir = Join(root, ModuleDirName(module));
  }
  if (create) CreateFolder(dir);
  return dir;
}

std::string MultiInst::GetModuleVersionDir(int32_t module, bool create) const {
  std::string dir;
  // Modules not listed answer empty and create nothing; the box and Gravik folders carry no
  // version level.
  switch (module) {
    case kModuleApplication:
    case kModuleImage:
      dir = Join(GetModuleDir(module, create), GetModuleRegistryVersion(module));
      break;
    case kModuleBox:
    case kModuleGravik:
      dir = GetModuleDir(module, create);
      break;
    case kModuleZwrkRuntime:
    case kModuleHubloApplet:
    case kModuleKnowledgebase:
    case kModuleAiAssistant:
      dir = Join(GetModuleDir(module, create), GetModuleVersion(module));
      break;
    default:
      return {};
  }
  if (create) CreateFolder(dir);
  return dir;
}

std::string MultiInst::GetDataPath() const {
  // Every call creates the folder, even when only the path is wanted.
  std::string root = ReadRegistryString(HKEY_LOCAL_MACHINE, base_key_, kDataRootValue, kDefaultDataRoot);
  CreateFolder(root);
  return root;
}

std::string MultiInst::GetAppDataDir() const {
  std::string root = ReadRegistryString(HKEY_LOCAL_MACHINE, base_key_, kDataRootValue, kDefaultDataRoot);
  std::string dir = Join(root, "app");
  CreateFolder(dir);
  return dir;
}

std::string MultiInst::GetDataSubdir(int32_t index, bool create) const {
  if (index < 0 || index >= static_cast<int32_t>(kDataSubdirs.size())) return {};
  std::string dir = Join(user_data_folder_, kDataSubdirs[static_cast<size_t>(index)]);
  // The "." entry is normalised and always ends with a backslash.
  if (index == kDataSelf) dir = platform::NormalizeWindowsPath(dir) + "\\";
  if (create) CreateFolder(dir);
  return dir;
}

std::string MultiInst::GetMainVersion() const {
  // The user hive wins; only the placeholder falls back to the machine hive, so an empty user
  // value is returned as it is.
  std::string v = ReadRegistryString(HKEY_CURRENT_USER, base_key_, "Version", kPlaceholderVersion);
  if (v == kPlaceholderVersion) v = ReadRegistryString(HKEY_LOCAL_MACHINE, base_key_, "Version", kPlaceholderVersion);
  return v;
}

// Up to three rounds, 500 ms apart; each writes both hives and passes when the read-back version
// matches, so a machine-hive failure alone can still succeed. `failed` holds only the last round's
// failures.
bool MultiInst::SetMainVersion(std::string_view version, std::vector<RegistryWriteFailure>* failed) const {
  return RetryUntil(
      [&] {
        if (failed) failed->clear();
        for (const platform::HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
          if (root == HKEY_CURRENT_USER) std::this_thread::sleep_for(std::chrono::milliseconds(500));
          platform::LONG error = 0;
          if (!WriteRegistryString(root, base_key_, "Version", version, &error) && failed) {
            failed->push_back({root, base_key_, "Version", error});
          }
        }
        return GetMainVersion() == version;
      },
      3, 500);
}

std::string MultiInst::GetModuleRegistryVersion(int32_t module) const {
  const std::string key = GetRegistryKey(module);
  std::string v = ReadRegistryString(HKEY_CURRENT_USER, key, "Version", kPlaceholderVersion);
  // Unlike GetMainVersion, an empty user value also falls back to the machine hive.
  if (!v.empty() && v != kPlaceholderVersion) return v;
  return ReadRegistryString(HKEY_LOCAL_MACHINE, key, "Version", kPlaceholderVersion);
}

std::string MultiInst::ReadBoxVersionFile() const {
  // The file is <application version folder>\<kBoxProduct>\VERSION.
  return ReadVersionFile(Join(Join(GetModuleVersionDir(kModuleApplication, false), kBoxProduct), kBoxVersionFile));
}

std::string MultiInst::GetModuleVersion(int32_t module) const {
  if (module == kModuleBox) {
    // The text cached at initialisation wins, then a fresh read of the file, then the registry.
    if (!box_version_.empty()) return box_version_;
    if (std::string v = ReadBoxVersionFile(); !v.empty()) return v;
  }
  return GetModuleRegistryVersion(module);
}

std::string MultiInst::ExecutableVersionText() const {
  // A folder named like a four-number version supplies the version; otherwise the executable's
  // file version is read.
  const std::string folder = LastComponent(FolderOf(exe_path_));
  if (StartsWithFourNumbers(folder)) return folder;
  return GetFileVersionString(exe_path_);
}

bool MultiInst::RecordMainProgramVersion() const {
  const std::string name = LastComponent(exe_path_);
  const bool is_store = base::EqualsIgnoreAsciiCase(name, "QuenlixStore.exe") || base::EqualsIgnoreAsciiCase(name, "Quenlix.exe");
  // Acts only for the two main executables and only while the registry still holds the
  // placeholder, so a recorded version is never overwritten.
  if (!is_store || GetModuleRegistryVersion(kModuleApplication) != kPlaceholderVersion) return false;
  const std::string version = ExecutableVersionText();
  if (version.empty()) return false;
  return WriteMainProgramVersion(version);
}

bool MultiInst::WriteMainProgramVersion(std::string_view version) const {
  const std::string key = GetRegistryKey(kModuleApplication);
  // Both hives are written whatever the first result; success in either counts.
  const bool machine = WriteRegistryString(HKEY_LOCAL_MACHINE, key, "Version", version);
  const bool user = WriteRegistryString(HKEY_CURRENT_USER, key, "Version", version);
  return machine || user;
}

bool MultiInst::IsMainProgramInstalled() const {
  if (GetModuleVersion(kModuleApplication) == kPlaceholderVersion) return false;
  const std::string dir = GetModuleVersionDir(kModuleApplication, false);
  return Exists(Join(dir, "QuenlixStore.exe")) && Exists(Join(dir, "Quenlix.exe"));
}

uint64_t MultiInst::GetChannelId() const {
  // 2000 when the value is absent.
  return static_cast<uint64_t>(ReadRegistryQword(HKEY_LOCAL_MACHINE, base_key_, "ChannelId", 2000));
}

bool MultiInst::IsApiDebugMode() const {
  // Only exactly 1 turns the mode on; any other number leaves it off.
  return ReadRegistryQword(HKEY_LOCAL_MACHINE, base_key_, "api_debug_mode", 0) == 1;
}

bool MultiInst::SetExperimentId(std::string_view id) const {
  return WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, base_key_, "ExperimentId", id);
}

int32_t MultiInst::GetImageDiskType() const {
  const std::string dir = GetModuleDir(kModuleImage, false);
  const bool data_vhd = Exists(Join(dir, "data.vhd"));
  const bool system_vhd = Exists(Join(dir, "system.vhd"));
  const bool data_vdi = Exists(Join(dir, "data.vdi"));
  const bool system_vdi = Exists(Join(dir, "system.vdi"));
  if (!data_vhd && !system_vhd && !data_vdi && !system_vdi) return -1;
  // Bit 1 for system.vhd, bit 2 for data.vhd: system.vhd with data.vdi gives 1; .vdi files alone
  // give 0; none of the four gives -1.
  return (system_vhd ? 1 : 0) + (data_vhd ? 2 : 0);
}

std::string GetTempMakerDir() {
  std::string dir = Join(platform::KnownFolderPath(platform::KnownFolder::kTemp), kMaker);
  CreateFolder(dir);
  return dir;
}

std::string GetTempSubdir(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(kTempSubdirs.size())) return {};
  std::string dir = Join(Join(platform::KnownFolderPath(platform::KnownFolder::kTemp), kMaker), "Quenlix");
  // kTempRoot answers the folder itself; every call creates the folder.
  if (index != kTempRoot) dir = Join(dir, kTempSubdirs[static_cast<size_t>(index)]);
  CreateFolder(dir);
  return dir;
}

int32_t GetClientType() {
  const std::string& key = MultiInst::Instance().base_key();
  // User hive first, then machine; -1 when both lack it; the 64-bit value is cut to 32 bits.
  int64_t v = ReadRegistryQword(HKEY_CURRENT_USER, key, "ClientType", -1);
  if (v == -1) v = ReadRegistryQword(HKEY_LOCAL_MACHINE, key, "ClientType", -1);
  return static_cast<int32_t>(v);
}

bool SetClientType(int32_t value) {
  const std::string& key = MultiInst::Instance().base_key();
  // The user hive is written only when the machine write succeeded.
  if (!WriteRegistryQwordOrLog(HKEY_LOCAL_MACHINE, key, "ClientType", value)) return false;
  return WriteRegistryQwordOrLog(HKEY_CURRENT_USER, key, "ClientType", value);
}

int64_t GetAppStoreLaunchTime() {
  return ReadRegistryQword(HKEY_CURRENT_USER, MultiInst::Instance().GetRegistryKey(kModuleApplication),
                           "AppStoreLaunchTime", 0);
}

std::string ReadEnvString(std::string_view value_name) {
  const std::string key = MultiInst::Instance().GetEnvKey();
  // Machine hive first, then user, the reverse of GetClientType; an empty or absent value in both
  // gives empty.
  std::string v = ReadRegistryString(HKEY_LOCAL_MACHINE, key, value_name, kEnvPlaceholder);
  if (v.empty() || v == kEnvPlaceholder) v = ReadRegistryString(HKEY_CURRENT_USER, key, value_name, kEnvPlaceholder);
  if (v.empty() || v == kEnvPlaceholder) return {};
  return v;
}

std::string ReadEnvValue(int32_t kind) {
  // Kinds 1 to 4 each read one named Env value; any other kind gives empty without touching the
  // registry.
  switch (kind) {
    case 1: return ReadEnvString("VWiDioa");
    case 2: return ReadEnvString("VPoDioa");
    case 3: return ReadEnvString("VMoDioa");
    case 4: return ReadEnvString("VOPoDioa");
    default: return {};
  }
}

std::string ReadMsSdkDownRet() {
  // Machine hive only, empty when absent.
  return ReadRegistryString(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetEnvKey(), "MsSdkDownRet", "");
}
