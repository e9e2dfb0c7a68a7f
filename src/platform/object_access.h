// Access of the named objects shared between the product's processes (mutex, shared-memory and
// semaphore files, their folders). On Windows these carry an explicit access list that grants the
// product's processes, elevated or not, what they need. Here that list is a group: the files are made
// readable and writable by their owner and the product's group, and by nobody else.
//
// The group is the one named by the setting "objects.group" of the prefix when that group exists, else
// the process's effective group.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

struct ObjectAccess {
  mode_t file_mode;    // 0660
  mode_t folder_mode;  // 02770: new entries inherit the group
  gid_t group;
};

// Built once per process; thread-safe.
const ObjectAccess& SharedObjectAccess();

// Gives an object file just created through `fd` the shared access. Returns false when it cannot.
bool ApplySharedAccess(int fd);
// The same, with the file's status just taken.
bool ApplySharedAccess(int fd, const struct stat& st);

// Creates `path` as a folder with the shared access when it is missing; a symbolic link in its place
// is removed (logged), never followed. Returns false when the path is not a folder afterwards.
bool EnsureSharedFolder(const char* path);

}  // namespace platform
