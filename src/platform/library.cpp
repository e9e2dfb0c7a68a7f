#include "platform/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/file_internal.h"

namespace platform {

LibraryHandle LoadTrustedLibrary(const std::filesystem::path& host_file, std::string* why) {
  const int fd = OpenTrustedHostFile(host_file, why);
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
