/*
 * Registers the installed product with Windows through the registry helpers: the .apk association
 * in both hives, a URL protocol under HKEY_CLASSES_ROOT and an uninstall entry under
 * HKEY_LOCAL_MACHINE, plus the store switches kept through the store-settings table. The launcher,
 * uninstaller and icon paths come from the Application module folder. Each group chains its writes
 * as `write && ok`, so every write is attempted after an earlier refusal and the `...OrLog` helper
 * logs each refusal.
 */
#include "common/product/registration.h"

#include <atomic>
#include <map>

#include "common/cmdline_util.h"
#include "common/product/multi_inst.h"
#include "common/product/store_settings.h"
#include "common/registry_util.h"
#include "common/string_util.h"
#include "platform/prefix.h"

using platform::HKEY_CLASSES_ROOT;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

namespace {

constexpr const char* kApkProgId = "Quenlix.apk";
constexpr const char* kApkKey = "Software\\Classes\\.apk";
constexpr const char* kProgIdKey = "Software\\Classes\\Quenlix.apk";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::atomic<int> g_assoc_notices{0};

// Passes create=true, so just building one of these paths creates the Application module folder
// and its parents.
std::string AppFolderFile(const char* name) {
  return platform::JoinWindowsPath(MultiInst::Instance().GetModuleDir(kModuleApplication, true), name);
}

// The shell's association-changed notice: there is no shell to tell here, so it is counted.
void NotifyAssociationsChanged() { g_assoc_notices.fetch_add(1); }

}  // namespace

std::string LauncherPath() { return AppFolderFile("QuenlixLauncher.exe"); }
std::string UninstallerPath() { return AppFolderFile("Uninstall.exe"); }
std::string ApkIconPath() { return AppFolderFile("apk.ico"); }

int AssociationChangeNotices() { return g_assoc_notices.load(); }

bool SetApkProgId(platform::HKEY root, std::string_view prog_id, bool& changed) {
  // A missing value reads as "DEFAULT_VALUE", which is never the ProgId passed here, so a missing
  // association is always written; a matching one is left alone and `changed` keeps its value.
  if (ReadRegistryString(root, kApkKey, "", "DEFAULT_VALUE") == prog_id) return true;
  changed = true;
  return WriteRegistryStringOrLog(root, kApkKey, "", prog_id);
}

std::string BuildApkOpenCommand() {
  // std::map orders the options by name (from, launch-proc-name, local-install); "%1" is the
  // shell's placeholder for the opened file's path.
  const std::map<std::string, std::string> options = {
      {"from", "13"}, {"launch-proc-name", "QuenlixStore.exe"}, {"local-install", "%1"}};
  return "\"" + LauncherPath() + "\" " + BuildCommandLine(options);
}

bool RegisterApkAssociation() {
  const int32_t client_type = GetClientType();
  // Only client types 0 and 2 register; any other type returns false before any write.
  if (client_type != 0 && client_type != 2) return false;
  // One flag for both hives: a single notice is sent when either ProgId was written.
  bool changed = false;
  bool ok = SetApkProgId(HKEY_CURRENT_USER, kApkProgId, changed);
  // With the call on the left of `&&`, this write runs even when an earlier one failed; `ok` stays
  // false once any write failed.
  ok = SetApkProgId(HKEY_LOCAL_MACHINE, kApkProgId, changed) && ok;
  const std::string icon = ApkIconPath();
  const std::string icon_key = std::string(kProgIdKey) + "\\DefaultIcon";
  ok = WriteRegistryStringOrLog(HKEY_CURRENT_USER, icon_key, "", icon) && ok;
  ok = WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, icon_key, "", icon) && ok;
  const std::string command = BuildApkOpenCommand();
  const std::string open_key = std::string(kProgIdKey) + "\\shell\\open\\command";
  const std::string verb_key = std::string(kProgIdKey) + "\\shell\\使用HalvernPomaro打开\\command";
  ok = WriteRegistryStringOrLog(HKEY_CURRENT_USER, open_key, "", command) && ok;
  ok = WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, open_key, "", command) && ok;
  ok = WriteRegistryStringOrLog(HKEY_CURRENT_USER, verb_key, "", command) && ok;
  ok = WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, verb_key, "", command) && ok;
  if (changed) NotifyAssociationsChanged();
  return ok;
}

bool RegisterUrlProtocol(std::string_view name, std::string_view description, std::string_view program) {
  const std::string key(name);
  const std::string p(program);
  bool ok = WriteRegistryStringOrLog(HKEY_CLASSES_ROOT, key, "", description);
  ok = WriteRegistryStringOrLog(HKEY_CLASSES_ROOT, key, "URL Protocol", p) && ok;
  ok = WriteRegistryStringOrLog(HKEY_CLASSES_ROOT, key + "\\DefaultIcon", "", p + ",1") && ok;
  // An empty name and value only create the key, so shell and shell\open are left as bare keys.
  ok = WriteRegistryStringOrLog(HKEY_CLASSES_ROOT, key + "\\shell", "", "") && ok;
  ok = WriteRegistryStringOrLog(HKEY_CLASSES_ROOT, key + "\\shell\\open", "", "") && ok;
  ok = WriteRegistryStringOrLog(HKEY_CLASSES_ROOT, key + "\\shell\\open\\command", "", "\"" + p + "\" \"%1\"") && ok;
  return ok;
}

bool WriteUninstallEntry(std::string_view entry_name, std::string_view uninstall_string, std::string_view display_icon,
                         std::string_view display_name, std::string_view display_version, std::string_view publisher) {
  const std::string key = kUninstallKey + std::string(entry_name);
  bool ok = WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, key, "DisplayIcon", display_icon);
  ok = WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, key, "DisplayName", display_name) && ok;
  ok = WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, key, "DisplayVersion", display_version) && ok;
  ok = WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, key, "Publisher", publisher) && ok;
  ok = WriteRegistryStringOrLog(HKEY_LOCAL_MACHINE, key, "UninstallString", uninstall_string) && ok;
  return ok;
}

void WriteUninstallEntryAndProtocol(std::string_view main_version, bool engine_target) {
  const std::string uninstaller = UninstallerPath();
  const std::string uninstall_string =
      "\"" + uninstaller + "\" --oem-uninstall=0 --uninstall-entry=" + (engine_target ? "1" : "2");
  // The results are dropped: refused writes were already logged, and the URL protocol is
  // registered whether or not the entry was written.
  WriteUninstallEntry(engine_target ? "Quenlix-ms" : "Quenlix", uninstall_string, uninstaller,
                      engine_target ? "HalvernPomaro-Quenlix" : "HalvernPomaro", main_version, "Halvern");
  RegisterUrlProtocol("Quenlix", "Quenlix class", LauncherPath());
}

// Machine-wide; 1 from the auto-start table when missing.
int64_t GetAppStoreAutoStartSwitch() { return ReadStoreSwitch(HKEY_LOCAL_MACHINE, "AppStoreAutoStartSwitch"); }

void SetAppStoreAutoStartSwitch(bool on) {
  // The per-user mark is set before the switch is written and whether or not that write succeeds;
  // once set it is not written again.
  RegistryMark mark("bugfix.switch.autostart.mark");
  if (!mark.IsMarked()) mark.SetMarked();
  WriteStoreSwitch(HKEY_LOCAL_MACHINE, "AppStoreAutoStartSwitch", on ? 1 : 0);
}

// Per-user, unlike the auto-start switch; 1 from the settings table when missing.
int64_t GetPreDownloadSwitch() { return ReadStoreSwitch(HKEY_CURRENT_USER, "PreDownloadSwitch"); }
