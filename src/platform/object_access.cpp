#include "platform/object_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/layer_log.h"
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
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(path, a.folder_mode) == 0) {
      // mkdir applies the umask; set the mode and group explicitly.
      if (::chown(path, static_cast<uid_t>(-1), a.group) != 0) return false;
      return ::chmod(path, a.folder_mode) == 0;
    }
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path, &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return false;
    }
    if (S_ISDIR(st.st_mode)) return true;
    // A link is never followed (what is made in the folder would be made wherever it points): it
    // goes. Anything else in the folder's place stays, and the folder cannot be made.
    if (!S_ISLNK(st.st_mode)) return false;
    if (::unlink(path) != 0 && errno != ENOENT) return false;
    LayerLog(std::string("folder ") + path + " was a link: removed");
  }
  return false;
}

}  // namespace platform
