// Elevation, token privileges and the access of named objects shared between the product's processes.
#pragma once

#include <string_view>

#include "platform/object_access.h"

// Whether the process runs elevated (platform::IsElevated).
bool IsProcessElevated();

// Privileges of the process token. The host has no token privileges to adjust: both succeed and
// change nothing, which is what a token that holds the privilege would answer.
bool SetPrivilege(bool enable, std::string_view privilege_name);
bool DisablePrivilege(std::string_view privilege_name);

// The access given to named objects shared between the product's processes (built once); null when
// it could not be built.
const platform::ObjectAccess* GetSharedObjectSecurityAttributes();
