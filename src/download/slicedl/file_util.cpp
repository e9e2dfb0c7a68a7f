#include "download/slicedl/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf.h"
#include "platform/file.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;

namespace slicedl {

std::optional<fs::path> HostPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return platform::ToHostPath(path);
}

bool MakeFolders(const std::string& path) {
  if (path.empty()) return true;
  auto host = HostPath(path);
  if (!host) return false;
  std::error_code ec;
  fs::create_directories(*host, ec);
  return fs::is_directory(*host, ec);
}

std::string ParentFolder(const std::string& path) {
  size_t pos = path.find_last_of('\\');
  return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

FILE* OpenFile(const std::string& path, const std::string& mode) {
  if (path.empty() || mode.empty()) return nullptr;
  auto host = HostPath(path);
  if (!host) return nullptr;
  // Close-on-exec, so that child processes of the installer never inherit a download's files.
  return std::fopen(host->c_str(), (mode + "e").c_str());
}

bool RemoveIfLink(const std::string& path) {
  auto host = HostPath(path);
  if (!host) return false;
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return ::unlink(host->c_str()) == 0;
}

namespace {

// Opens the host file with O_NOFOLLOW; a link at the name gives -1. A descriptor that is not a regular
// file (a folder, a pipe or a device planted at the name) is closed and refused as well.
int OpenRegularNoFollow(const std::filesystem::path& host, int flags) {
  const int fd = ::open(host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Blocking again: the file is written and read as any other.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

FILE* OpenOwnFile(const std::string& path, const char* mode) {
  if (path.empty() || !mode) return nullptr;
  const std::string m = mode;
  int flags = 0;
  if (m == "rb") {
    flags = O_RDONLY;
  } else if (m == "rb+") {
    flags = O_RDWR;
  } else {
    return nullptr;
  }
  auto host = HostPath(path);
  if (!host) return nullptr;
  const int fd = OpenRegularNoFollow(*host, flags);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

bool CreateFileWithSize(const std::string& path, int64_t size) {
  if (size < 0) return false;
  std::string parent = ParentFolder(path);
  if (!parent.empty() && !MakeFolders(parent)) return false;
  auto host = HostPath(path);
  if (!host) return false;
  int fd = OpenRegularNoFollow(*host, O_RDWR | O_CREAT);
  if (fd < 0 && errno == ELOOP && RemoveIfLink(path)) fd = OpenRegularNoFollow(*host, O_RDWR | O_CREAT);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

bool CanReadWrite(const std::string& path) {
  auto host = HostPath(path);
  if (!host) return false;
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(host->c_str(), R_OK | W_OK) == 0;
}

namespace {

bool SyncPath(const fs::path& p, bool directory) {
  int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool MoveFileReplace(const std::string& from, const std::string& to) {
  auto src = HostPath(from);
  auto dst = HostPath(to);
  if (!src || !dst) return false;
  std::error_code ec;
  if (fs::is_directory(*dst, ec)) return false;
  SyncPath(*src, false);
  if (::rename(src->c_str(), dst->c_str()) != 0) {
    if (errno != EXDEV) return false;
    // Another file system: copy to a temporary name beside the target, then rename there.
    fs::path tmp = *dst;
    tmp += ".move-" + std::to_string(::getpid());
    fs::copy_file(*src, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec || !SyncPath(tmp, false) || ::rename(tmp.c_str(), dst->c_str()) != 0) {
      fs::remove(tmp, ec);
      return false;
    }
    fs::remove(*src, ec);
  }
  SyncPath(dst->parent_path(), true);
  return true;
}

bool RemoveFile(const std::string& path) { return platform::RemoveFile(path) == platform::ERROR_SUCCESS; }

bool FileExists(const std::string& path) {
  auto host = HostPath(path);
  std::error_code ec;
  return host && fs::exists(*host, ec);
}

bool WriteFileAtomic(const std::string& path, std::string_view data) {
  return platform::WriteFileAtomic(path, data, platform::FileSync::kData) == platform::ERROR_SUCCESS;
}

// Strict forms of the layer's conversions: only text that converts back to itself exactly counts.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string wide = base::Utf8ToUtf16(s);
  if (base::Utf16ToUtf8(wide) != s) return {};
  return wide;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string narrow = base::Utf16ToUtf8(text);
  if (base::Utf8ToUtf16(narrow) != text) return {};
  return narrow;
}

}  // namespace slicedl
