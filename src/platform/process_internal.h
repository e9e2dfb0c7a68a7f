// Shared by the process handle and the code that starts children; not for use outside the layer.
#pragma once

#include <sys/types.h>

#include "platform/process.h"

namespace platform {

struct ProcessAccess {
  static Process Make(pid_t pid, int pidfd, bool child) { return Process(pid, pidfd, child); }
};

int PidfdOpen(pid_t pid);

// Reaps the children whose handles were closed while they still ran and that have ended since.
void ReapOrphans();

}  // namespace platform
