#include "platform/object_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/prefix.h"

namespace platform {

const ObjectAccess& SharedObjectAccess() {
  static const ObjectAccess access = [] {
    ObjectAccess a{0660, 02770, ::getegid()};
    if (auto name = GetSetting("objects.group"); name && !name->empty()) {
      if (group* g = ::getgrnam(name->c_str())) a.group = g->gr_gid;
    }
    return a;
  }();
  return access;
}

bool ApplySharedAccess(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return ApplySharedAccess(fd, st);
}

bool ApplySharedAccess(int fd, const struct stat& st) {
  const ObjectAccess& a = SharedObjectAccess();
  if (st.st_gid != a.group && ::fchown(fd, static_cast<uid_t>(-1), a.group) != 0) return false;
  if ((st.st_mode & 07777) != a.file_mode && ::fchmod(fd, a.file_mode) != 0) return false;
  return true;
}

bool EnsureSharedFolder(const char* path) {
  const ObjectAccess& a = SharedObjectAccess();
  if (::mkdir(path, a.folder_mode) == 0) {
    // mkdir applies the umask; set the mode and group explicitly.
    if (::chown(path, static_cast<uid_t>(-1), a.group) != 0) return false;
    return ::chmod(path, a.folder_mode) == 0;
  }
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
