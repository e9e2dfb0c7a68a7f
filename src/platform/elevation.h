// Whether this process counts as elevated (an administrator token on Windows). By default it is when
// the effective user is root; the setting "process.elevated" (1 or 0) of the prefix, or the environment
// variable QUENLIX_ELEVATED (1 or 0) which wins over it, overrides that, so that tests running as root
// can play both kinds of process.
#pragma once

namespace platform {

bool IsElevated();

}  // namespace platform
