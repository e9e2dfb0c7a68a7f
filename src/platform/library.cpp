#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

bool OwnedBySafeUser(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }
bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Opens the library file for loading when it and its folder cannot be changed by other users; -1
// otherwise, with the reason in `why`.
int OpenSafeLibrary(const std::filesystem::path& folder, const std::filesystem::path& file, std::string* why) {
  struct stat dst {};
  if (::stat(folder.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    *why = "folder cannot be examined";
    return -1;
  }
  if (!OwnedBySafeUser(dst) || WritableByOthers(dst)) {
    *why = "folder is writable by other users";
    return -1;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("file cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    *why = "not a regular file";
    return -1;
  }
  if (!OwnedBySafeUser(fst) || WritableByOthers(fst)) {
    ::close(fd);
    *why = "file is writable by other users";
    return -1;
  }
  return fd;
}

}  // namespace

LibraryHandle LoadTrustedLibrary(const std::filesystem::path& host_file, std::string* why) {
  const std::filesystem::path folder = host_file.has_parent_path() ? host_file.parent_path() : ".";
  const int fd = OpenSafeLibrary(folder, host_file, why);
  if (fd < 0) return nullptr;
  // Loaded through the descriptor that was checked: a name swapped after the check is not followed.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) {
    const char* err = ::dlerror();
    *why = std::string("does not load: ") + (err ? err : "");
  }
  return handle;
}

void* GetLibrarySymbol(LibraryHandle library, const char* name) {
  return library ? ::dlsym(library, name) : nullptr;
}

void FreeLibrary(LibraryHandle library) {
  if (library) ::dlclose(library);
}

}  // namespace platform
