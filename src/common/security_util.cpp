#include "common/security_util.h"

#include "platform/elevation.h"

bool IsProcessElevated() { return platform::IsElevated(); }

bool SetPrivilege(bool /*enable*/, std::string_view /*privilege_name*/) { return true; }

bool DisablePrivilege(std::string_view privilege_name) { return SetPrivilege(false, privilege_name); }

const platform::ObjectAccess* GetSharedObjectSecurityAttributes() { return &platform::SharedObjectAccess(); }
