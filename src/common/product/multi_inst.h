// Where the product lives and where its settings live: the registry base key (machine-wide and
// per-user), the install root, the data root, the per-user data folder, the temporary folders, each
// module's folder, versioned folder, registry key and version, and the product's registry values.
//
// The product may be installed more than once on a machine: with the flag file "dist_nb.dll" beside the
// running executable, the base key and the per-user data folder carry a suffix made from the MD5 of the
// instance's install root. Paths are Windows paths (UTF-8); keys are paths without hive.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/registry_util.h"

// The product's modules: folder and registry key of each.
enum ProductModule : int32_t {
  kModuleData = 0,
  kModuleApplication = 1,  // the store client
  kModuleBox = 2,
  kModuleImage = 3,        // the Android image
  kModuleZwrkRuntime = 4,
  kModuleGravik = 5,
  kModuleHubloApplet = 6,
  kModuleKeltLaunch = 7,
  kModuleEngine = 12,
  kModuleKnowledgebase = 13,
  kModuleAiAssistant = 201,
};

// Subfolders of the per-user data folder.
enum DataSubdir : int32_t {
  kDataParent = 0,
  kDataSelf = 1,
  kDataApps = 2,
  kDataConfig = 3,
  kDataDb = 4,
  kDataOfflinePage = 5,
  kDataWebEngineCache = 6,
  kDataZwrk = 7,
  kDataResources = 8,
  kDataContextMenu = 9,
  kDataCef = 10,
  kDataVm = 11,
};

// Subfolders of the product's temporary folder.
enum TempSubdir : int32_t {
  kTempRoot = 0,
  kTempTips = 1,
  kTempInstallResources = 2,
  kTempModeMaps = 3,
  kTempCache = 4,
  kTempBootAnimation = 5,
  kTempCaton = 6,
  kTempCrash = 7,
  kTempVm = 8,
};

inline constexpr const char* kPlaceholderVersion = "1.0.0.0";

class MultiInst {
 public:
  static MultiInst& Instance();

  // Once-only set-up from the running executable's folder; a second call does nothing.
  void Init(std::string_view product_name);
  // Set-up from a given executable path (the start-up routine passes the running one; tests others).
  void InitForExecutable(std::string_view product_name, std::string_view exe_path);
  bool initialised() const { return initialised_; }
  // Lets a test set the object up again for another executable or prefix.
  void ResetForTesting() { initialised_ = false; }
  bool multi_instance() const { return multi_instance_; }

  // Keys.
  std::string GetRegistryKey(int32_t module) const;
  std::string GetEnvKey() const;
  std::string GetStoreSettingsKey() const;
  const std::string& base_key() const { return base_key_; }
  const std::string& user_data_folder() const { return user_data_folder_; }

  // Folders (created with their parents when `create` is set; creation failures are ignored).
  std::string GetInstallPath(bool create) const;
  bool SetInstallPath(std::string_view path);
  std::string GetModuleDir(int32_t module, bool create) const;
  std::string GetModuleVersionDir(int32_t module, bool create) const;
  std::string GetDataPath() const;
  std::string GetAppDataDir() const;
  std::string GetDataSubdir(int32_t index, bool create) const;

  // Versions and values.
  std::string GetMainVersion() const;
  // Up to three attempts; an attempt writes "Version" for the machine and for the user and succeeds when
  // `GetMainVersion` then reads the version back. `failed`, when given, receives the writes of the last
  // attempt that the registry refused (the caller logs them once, whatever the retries above it).
  bool SetMainVersion(std::string_view version, std::vector<RegistryWriteFailure>* failed = nullptr) const;
  std::string GetModuleRegistryVersion(int32_t module) const;
  // The installed version of a module; "1.0.0.0" when unknown. Without side effects: the store client's
  // own process records its version with `RecordMainProgramVersion`.
  std::string GetModuleVersion(int32_t module) const;
  // In the store client's process only: when module 1 has no recorded version, derives it from the
  // running executable (its versioned folder, else its file version) and writes it to both hives.
  // Does nothing (and returns false) in any other process.
  bool RecordMainProgramVersion() const;
  bool WriteMainProgramVersion(std::string_view version) const;
  bool IsMainProgramInstalled() const;
  // "ChannelId" of the machine (REG_QWORD, 2000 when missing), all 64 bits.
  uint64_t GetChannelId() const;
  // Test endpoints of the maker's services: the machine's "api_debug_mode" is exactly 1. A per-user value
  // is not honoured: it would let any user steer an elevated run towards other servers.
  bool IsApiDebugMode() const;
  // A refused write is logged.
  bool SetExperimentId(std::string_view id) const;
  // -1 when none of the image disk files exists; else 1 when "system.vhd" exists plus 2 when
  // "data.vhd" exists.
  int32_t GetImageDiskType() const;

  std::string box_version() const { return box_version_; }

 private:
  MultiInst() = default;
  std::string InstallRoot() const;
  std::string ModuleDirName(int32_t module) const;
  std::string ReadBoxVersionFile() const;
  std::string ExecutableVersionText() const;

  bool initialised_ = false;
  bool multi_instance_ = false;
  std::string product_name_;
  std::string base_key_;
  std::string box_key_;
  mutable std::mutex root_mutex_;
  std::string install_root_;
  std::string user_data_folder_;
  std::string box_folder_;
  std::string box_version_;
  std::string exe_path_;
};

// The instance's root derived from the folder of its executable: a trailing version folder and then an
// "Application" folder are dropped; the result is normalised.
std::string InstallRootFromExeDir(std::string_view exe_dir);
// The 32 upper-case hexadecimal digits of the instance suffix of an install root.
std::string InstanceSuffix(std::string_view install_root);

// <temporary folder>\Halvern\Quenlix\<name>, created when missing.
std::string GetTempSubdir(int32_t index);
// <temporary folder>\Halvern, created when missing.
std::string GetTempMakerDir();

int32_t GetClientType();
// The machine's value, then (only when that was written) the user's; a refused write is logged.
bool SetClientType(int32_t value);
int64_t GetAppStoreLaunchTime();
std::string ReadMsSdkDownRet();
std::string ReadEnvValue(int32_t kind);
std::string ReadEnvString(std::string_view value_name);
