// Elevation, token privileges and the access of named objects shared between the product's processes.
#pragma once

#include <string>
#include <string_view>

#include "platform/object_access.h"

// Whether the process runs elevated (platform::IsElevated).
bool IsProcessElevated();

// Whether this process may use a database file that lies in the user's own folders: always when it is
// not elevated; when it is, only when its folder, the file and its journal files ("-wal", "-shm",
// "-journal") can be changed by no user other than root and the running user (the rule of
// platform::ReadTrustedFile; files that are not there are no objection). With `create_folder` a missing
// folder is made, only below a folder that passes the same rule. Logs why not.
bool UserDatabaseTrusted(const std::string& windows_path, bool create_folder);

// Privileges of the process token. The host has no token privileges to adjust: both succeed and
// change nothing, which is what a token that holds the privilege would answer.
bool SetPrivilege(bool enable, std::string_view privilege_name);
bool DisablePrivilege(std::string_view privilege_name);

// The access given to named objects shared between the product's processes (built once); null when
// it could not be built.
const platform::ObjectAccess* GetSharedObjectSecurityAttributes();
