// The registry entries that make the installed product part of Windows: the .apk file association, the
// product's URL protocol, the uninstall entry, and the store's auto-start and pre-download switches.
// Every write is tried; each one the registry refuses is logged, and the callers go on without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"

// The launcher, uninstaller and package icon in the Application module folder (created when missing).
std::string LauncherPath();
std::string UninstallerPath();
std::string ApkIconPath();

// The .apk association in both hives; true when the client type allows it and all eight writes
// succeeded. Sends the shell's association-changed notice when a ProgId was written.
bool RegisterApkAssociation();
// True when the ProgId already matched or was written; `changed` is set when it wrote.
bool SetApkProgId(platform::HKEY root, std::string_view prog_id, bool& changed);
// The launcher in double quotes and the options from, launch-proc-name and local-install.
std::string BuildApkOpenCommand();

bool RegisterUrlProtocol(std::string_view name, std::string_view description, std::string_view program);
bool WriteUninstallEntry(std::string_view entry_name, std::string_view uninstall_string,
                         std::string_view display_icon, std::string_view display_name,
                         std::string_view display_version, std::string_view publisher);
void WriteUninstallEntryAndProtocol(std::string_view main_version, bool engine_target);

int64_t GetAppStoreAutoStartSwitch();
void SetAppStoreAutoStartSwitch(bool on);
int64_t GetPreDownloadSwitch();

// How many association-changed notices were sent (the shell stand-in counts them).
int AssociationChangeNotices();
