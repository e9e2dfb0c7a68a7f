// The calling thread's last error, as the Win32-shaped calls of the platform layer that answer with a
// boolean or a handle leave it (the service control manager, devices).
#pragma once

#include "platform/win32_error.h"

namespace platform {

DWORD GetLastError();
void SetLastError(DWORD error);

}  // namespace platform
