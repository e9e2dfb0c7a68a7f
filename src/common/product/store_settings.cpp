/*
 * Keeps the store switches as REG_QWORD values under the store settings key that MultiInst gives,
 * in whichever hive the caller names, with defaults from two name tables. One-time marks are
 * per-user REG_QWORD flags under the data module's key.
 */
#include "common/product/store_settings.h"

#include <cstdlib>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"

namespace {

const std::unordered_map<std::string, int64_t> kStoreSettingDefaults = {
    {"QuenlixUpgradeOption", 1},     {"NotificationOption", 1},        {"AppStoreCloseOption", 0},
    {"BossKey", 0},                  {"AiHotKeyOption", 1},            {"AiDocSeekerHotKeyOption", 0},
    {"BossKeyHideTaskbarTray", 0},   {"CreateAppShortcut", 1},         {"AutoSilentUpdate", 1},
    {"AppNotification", 1},          {"DefaultReplaceLocalApk", 1},    {"PreDownloadSwitch", 1},
    {"PermanentlyQuitAiAssistant", 0}, {"EnableOpenVfsOnMarketStart", 0}, {"AiDocSeekerEnableAiSearch", 0},
};

const std::unordered_map<std::string, int64_t> kAutoStartSwitchDefaults = {
    {"AppStoreAutoStartSwitch", 1},
    {"QuenlixAutoStartSwitch", 1},
};

// Looks in the settings table first, then the auto-start table; a name in neither ends the
// process, so ReadStoreSwitch must only be given listed names.
int64_t DefaultOf(std::string_view name) {
  const std::string key(name);
  if (auto it = kStoreSettingDefaults.find(key); it != kStoreSettingDefaults.end()) return it->second;
  if (auto it = kAutoStartSwitchDefaults.find(key); it != kAutoStartSwitchDefaults.end()) return it->second;
  std::abort();  // every switch the product uses is in a table
}

}  // namespace

const std::unordered_map<std::string, int64_t>& StoreSettingDefaults() { return kStoreSettingDefaults; }
const std::unordered_map<std::string, int64_t>& AutoStartSwitchDefaults() { return kAutoStartSwitchDefaults; }

int64_t ReadStoreSwitch(platform::HKEY root, std::string_view name) {
  // E.g. a missing "PreDownloadSwitch" reads as 1, and so does a REG_DWORD of that name, since
  // only REG_QWORD is accepted.
  return ReadRegistryQword(root, MultiInst::Instance().GetStoreSettingsKey(), name, DefaultOf(name));
}

bool WriteStoreSwitch(platform::HKEY root, std::string_view name, int64_t value) {
  // Unlike the read, the name is not checked against the tables.
  return WriteRegistryQwordOrLog(root, MultiInst::Instance().GetStoreSettingsKey(), name, value);
}

RegistryMark::RegistryMark(std::string name) : name_(std::move(name)) {}

std::string RegistryMark::key_path() const { return MultiInst::Instance().GetRegistryKey(kModuleData) + "\\Mark"; }

bool RegistryMark::IsMarked() const {
  // Any nonzero REG_QWORD counts as marked; a missing or non-QWORD value reads as 0.
  return ReadRegistryQword(platform::HKEY_CURRENT_USER, key_path(), name_, 0) != 0;
}

bool RegistryMark::SetMarked() const {
  return WriteRegistryQwordOrLog(platform::HKEY_CURRENT_USER, key_path(), name_, 1);
}
