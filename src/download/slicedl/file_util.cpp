#include "download/slicedl/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

bool CreateFileWithSize(const std::string& path, int64_t size) {
  if (size < 0) return false;
  std::string parent = ParentFolder(path);
  if (!parent.empty() && !MakeFolders(parent)) return false;
  auto host = HostPath(path);
  if (!host) return false;
  int fd = ::open(host->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

bool CanReadWrite(const std::string& path) {
  auto host = HostPath(path);
  if (!host) return false;
  struct stat st;
  if (::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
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

bool RemoveFile(const std::string& path) {
  auto host = HostPath(path);
  if (!host) return false;
  return ::unlink(host->c_str()) == 0;
}

bool FileExists(const std::string& path) {
  auto host = HostPath(path);
  std::error_code ec;
  return host && fs::exists(*host, ec);
}

bool WriteFileAtomic(const std::string& path, std::string_view data) {
  auto host = HostPath(path);
  if (!host) return false;
  static std::atomic<unsigned> counter{0};
  fs::path tmp = *host;
  tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), host->c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
  }
  return ok;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return {};
    }
    if (i + len > s.size()) return {};
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return {};
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return {};
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace slicedl
