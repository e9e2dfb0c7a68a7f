#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_internal.h"
#include "platform/prefix.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

DWORD FromErrno(int err) { return Win32ErrorFromErrno(err); }

DWORD FromErrorCode(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? FromErrno(ec.value())
             : static_cast<DWORD>(ERROR_GEN_FAILURE);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and reports the error of the close, which can be the first sign of a failed write.
  int Close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

// Linux says ENOENT for a missing file and for a missing folder on the way; Windows tells them apart.
DWORD NotFound(const fs::path& path, DWORD error) {
  if (error != static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) return error;
  std::error_code ec;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return fs::is_directory(folder, ec) ? error : static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
}

// A temporary name beside `target` that no other writer (thread or process) uses at the same time.
fs::path TempNameFor(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target;
  tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return tmp;
}

}  // namespace

std::string FileKindName(unsigned mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "no regular file";
}

namespace {

DWORD Refuse(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return static_cast<DWORD>(ERROR_ACCESS_DENIED);
}

// Why an open of something at `path` failed, when what stands there is no file to open (a socket gives
// ENXIO, as does a FIFO opened for writing without a reader; a link ELOOP under O_NOFOLLOW).
DWORD OpenFailure(int dir_fd, const fs::path& path, int err, std::string* why) {
  if (err == ELOOP || err == ENXIO || err == ENODEV) {
    struct stat st {};
    if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Refuse(why, "it is " + FileKindName(st.st_mode));
    }
  }
  if (why) *why = std::strerror(err);
  return dir_fd == AT_FDCWD ? NotFound(path, FromErrno(err)) : FromErrno(err);
}

// Reads what is left of an open regular file into `data`, at most `max_bytes` of it; on failure `data`
// is empty. A file that holds more (also one that grows while it is read) is not read at all.
DWORD ReadAll(int fd, std::string* data, uint64_t max_bytes, std::string* why) {
  data->clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return Refuse(why, "it is " + FileKindName(st.st_mode));
  const auto too_large = [&] {
    data->clear();
    data->shrink_to_fit();
    if (why) *why = "it holds more than " + std::to_string(max_bytes) + " bytes";
    return static_cast<DWORD>(ERROR_FILE_TOO_LARGE);
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  data->reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      data->clear();
      if (why) *why = std::strerror(err);
      return FromErrno(err);
    }
    if (n == 0) break;
    if (data->size() + static_cast<uint64_t>(n) > max_bytes) return too_large();
    data->append(buffer, static_cast<size_t>(n));
  }
  return ERROR_SUCCESS;
}

bool OwnedBySafeUser(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }
bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

int OpenTrustedHostFile(const fs::path& file, std::string* why) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  struct stat dst {};
  if (::stat(folder.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    *why = "folder cannot be examined";
    return -1;
  }
  if (!OwnedBySafeUser(dst) || WritableByOthers(dst)) {
    *why = "folder is writable by other users";
    return -1;
  }
  // O_NONBLOCK: a FIFO at the name opens at once (and is refused below) instead of waiting for a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat lst {};
    if ((err == ELOOP || err == ENXIO) && ::lstat(file.c_str(), &lst) == 0) {
      *why = "it is " + FileKindName(lst.st_mode);
    } else {
      *why = std::string("file cannot be opened: ") + std::strerror(err);
    }
    return -1;
  }
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    *why = "it is " + FileKindName(fst.st_mode);
    return -1;
  }
  if (!OwnedBySafeUser(fst) || WritableByOthers(fst)) {
    ::close(fd);
    *why = "file is writable by other users";
    return -1;
  }
  return fd;
}

DWORD ReadHostFile(const fs::path& path, std::string* data, uint64_t max_bytes, std::string* why) {
  data->clear();
  // O_NONBLOCK: a FIFO opens at once and is then refused as no regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return OpenFailure(AT_FDCWD, path, errno, why);
  return ReadAll(fd.get(), data, max_bytes, why);
}

DWORD WriteHostFileAtomic(const fs::path& path, std::string_view data, FileSync sync, FileMode mode) {
  if (!path.has_filename()) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
  const mode_t bits = mode == FileMode::kExecutable ? 0755 : 0644;
  fs::path tmp;
  int raw = -1;
  // O_EXCL with O_NOFOLLOW: never through a link someone left at the temporary name.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = TempNameFor(path);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return NotFound(path, FromErrno(errno));
  Fd fd(raw);
  ::fchmod(fd.get(), bits);  // the umask may have taken bits away
  // Blocks allocated up front: replacing a file by rename then does not have to force the allocation of
  // delayed blocks, which costs more than the whole write.
  if (!data.empty()) (void)::posix_fallocate(fd.get(), 0, static_cast<off_t>(data.size()));
  int err = WriteAll(fd.get(), data);
  if (err == 0 && sync != FileSync::kNone && ::fsync(fd.get()) != 0) err = errno;
  const int close_err = fd.Close();
  if (err == 0) err = close_err;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return NotFound(path, FromErrno(err));
  }
  if (sync == FileSync::kDataAndName) {
    err = SyncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (err != 0) return FromErrno(err);
  }
  return ERROR_SUCCESS;
}

DWORD ReadFileToString(std::string_view path, std::string* data, uint64_t max_bytes, std::string* why) {
  data->clear();
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  return ReadHostFile(*host, data, max_bytes, why);
}

DWORD ReadTrustedFile(std::string_view path, std::string* data, uint64_t max_bytes, std::string* why) {
  data->clear();
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*host, ec))) return NotFound(*host, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::string reason;
  Fd fd(OpenTrustedHostFile(*host, &reason));
  if (fd.get() < 0) return Refuse(why, reason);
  return ReadAll(fd.get(), data, max_bytes, why);
}

namespace {

// The folder of `file` opened as itself, never through a link at its name.
int OpenFolderNoFollow(const fs::path& file, DWORD* error, std::string* why) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0) {
    *error = Refuse(why, "its folder " + folder.string() + " is " + FileKindName(st.st_mode));
  } else {
    *error = err == ENOENT ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : FromErrno(err);
    if (why) *why = std::strerror(err);
  }
  return -1;
}

}  // namespace

DWORD ReadFileOfTrustedFolder(std::string_view path, std::string* data, uint64_t max_bytes, std::string* why) {
  data->clear();
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host || !host->has_filename()) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  Fd dir(OpenFolderNoFollow(*host, &error, why));
  if (dir.get() < 0) return error;
  struct stat dst {};
  if (::fstat(dir.get(), &dst) != 0) return FromErrno(errno);
  if (!OwnedBySafeUser(dst) || WritableByOthers(dst)) return Refuse(why, "its folder is writable by other users");
  const fs::path name = host->filename();
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return err == ENOENT ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : OpenFailure(dir.get(), name, err, why);
  }
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return FromErrno(errno);
  if (!S_ISREG(fst.st_mode)) return Refuse(why, "it is " + FileKindName(fst.st_mode));
  if (!OwnedBySafeUser(fst) || WritableByOthers(fst)) return Refuse(why, "it is writable by other users");
  return ReadAll(fd.get(), data, max_bytes, why);
}

DWORD RemoveFileOfTrustedFolder(std::string_view path) {
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host || !host->has_filename()) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  Fd dir(OpenFolderNoFollow(*host, &error, nullptr));
  if (dir.get() < 0) return error;
  const fs::path name = host->filename();
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : FromErrno(errno);
  }
  if (S_ISDIR(st.st_mode)) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    return errno == ENOENT ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : FromErrno(errno);
  }
  return ERROR_SUCCESS;
}

DWORD CheckTrustedFile(std::string_view path, std::string* why) {
  std::string reason;
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*host, ec))) return NotFound(*host, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Fd fd(OpenTrustedHostFile(*host, &reason));
  if (why) *why = reason;
  return fd.get() < 0 ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : ERROR_SUCCESS;
}

DWORD CheckTrustedFileUnopened(std::string_view path, std::string* why) {
  std::string reason;
  const auto answer = [&](DWORD rc) {
    if (why) *why = reason;
    return rc;
  };
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return answer(static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  struct stat fst {};
  if (::lstat(host->c_str(), &fst) != 0) {
    const int err = errno;
    if (err == ENOENT) return answer(NotFound(*host, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)));
    reason = std::string("file cannot be examined: ") + std::strerror(err);
    return answer(static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  const fs::path folder = host->has_parent_path() ? host->parent_path() : fs::path(".");
  struct stat dst {};
  if (::stat(folder.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    reason = "folder cannot be examined";
  } else if (!OwnedBySafeUser(dst) || WritableByOthers(dst)) {
    reason = "folder is writable by other users";
  } else if (!S_ISREG(fst.st_mode)) {
    reason = "not a regular file";
  } else if (!OwnedBySafeUser(fst) || WritableByOthers(fst)) {
    reason = "file is writable by other users";
  } else {
    return answer(ERROR_SUCCESS);
  }
  return answer(static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

DWORD CheckTrustedFolder(std::string_view path, bool create, std::string* why) {
  std::string reason;
  const auto answer = [&](DWORD rc) {
    if (why) *why = reason;
    return rc;
  };
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return answer(static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  fs::path folder = host->lexically_normal();
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();  // "a/b/" -> "a/b"
  const auto untrusted = [](const struct stat& st) -> const char* {
    if (S_ISLNK(st.st_mode)) return "is a link";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (!OwnedBySafeUser(st) || WritableByOthers(st)) return "is writable by other users";
    return nullptr;
  };
  // The folders that are missing, the deepest first, up to the nearest one that exists.
  std::vector<fs::path> missing;
  fs::path at = folder;
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      reason = at.string() + " cannot be examined: " + std::strerror(err);
      return answer(FromErrno(err));
    }
    if (!create || !at.has_parent_path() || at.parent_path() == at) {
      reason = at.string() + " is missing";
      return answer(static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    }
    missing.push_back(at);
    at = at.parent_path();
  }
  if (const char* r = untrusted(st)) {
    reason = at.string() + " " + r;
    return answer(static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The umask can only take bits away. Whatever has the name afterwards (made by this call or by
    // another process of ours meanwhile) must pass the rule too.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      reason = it->string() + " cannot be made: " + std::strerror(err);
      return answer(FromErrno(err));
    }
    if (::lstat(it->c_str(), &st) != 0 || untrusted(st) != nullptr) {
      reason = it->string() + " is not the folder that was made";
      return answer(static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
  }
  return answer(ERROR_SUCCESS);
}

DWORD CreatePrivateFolder(std::string_view path) {
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::lstat(host->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && OwnedBySafeUser(st) && !WritableByOthers(st)) {
      // Ours already: only the bits for others go. Through a descriptor of the folder itself, never a
      // link put at its name meanwhile.
      Fd dir(::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.get() < 0 || ::fchmod(dir.get(), 0700) != 0) return FromErrno(errno);
      return ERROR_SUCCESS;
    }
    // A link, a file, or a folder that someone else can change: whatever it holds was not put there by
    // this product alone. A link goes itself, never what it points to.
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      fs::remove_all(*host, ec);
    } else if (::unlink(host->c_str()) != 0) {
      ec.assign(errno, std::generic_category());
    }
    if (ec) return FromErrorCode(ec);
  } else if (errno != ENOENT) {
    return FromErrno(errno);
  }
  if (::mkdir(host->c_str(), 0700) != 0) return NotFound(*host, FromErrno(errno));
  // What was made is checked as it stands (the umask can only have taken bits away).
  Fd dir(::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return FromErrno(errno);
  if (!OwnedBySafeUser(st) || ::fchmod(dir.get(), 0700) != 0) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
  return ERROR_SUCCESS;
}

DWORD CopyFileAtomic(std::string_view source, std::string_view target, uint64_t max_bytes, FileSync sync,
                     FileMode mode) {
  std::string data;
  if (const DWORD rc = ReadFileToString(source, &data, max_bytes); rc != ERROR_SUCCESS) return rc;
  return WriteFileAtomic(target, data, sync, mode);
}

DWORD WriteFileAtomic(std::string_view path, std::string_view data, FileSync sync, FileMode mode) {
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  return WriteHostFileAtomic(*host, data, sync, mode);
}

DWORD CreateFolders(std::string_view path) {
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  if (fs::is_directory(*host, ec)) return ERROR_SUCCESS;
  fs::create_directories(*host, ec);
  if (!ec) return ERROR_SUCCESS;
  if (fs::is_directory(*host)) return ERROR_SUCCESS;  // made by someone else meanwhile
  if (ec == std::errc::file_exists || ec == std::errc::not_a_directory) {
    return static_cast<DWORD>(ERROR_ALREADY_EXISTS);
  }
  return FromErrorCode(ec);
}

DWORD RemoveFile(std::string_view path) {
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(*host, ec))) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
  if (::unlink(host->c_str()) != 0) return NotFound(*host, FromErrno(errno));
  return ERROR_SUCCESS;
}

DWORD RemoveTree(std::string_view path) {
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  fs::remove_all(*host, ec);
  return ec ? FromErrorCode(ec) : ERROR_SUCCESS;
}

DWORD AppendFile::Open(std::string_view path, bool truncate, std::string* replaced) {
  const std::optional<fs::path> host = ToHostPath(path);
  if (!host) return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
  return OpenHost(*host, truncate, replaced);
}

DWORD AppendFile::OpenHost(const fs::path& path, bool truncate, std::string* replaced) {
  Close();
  // Someone who can change the folder may put something back at the name between the look and the
  // open: a few rounds, each checked on the descriptor, then it is refused.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
      if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        // Never written through: the entry itself goes (a link, not what it points to).
        if (replaced) {
          *replaced = S_ISREG(st.st_mode) ? "a file with other names (a hard link)" : FileKindName(st.st_mode);
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
      }
    } else if (errno != ENOENT) {
      return NotFound(path, FromErrno(errno));
    }
    const int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (raw < 0) {
      if (errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;
      return NotFound(path, FromErrno(errno));
    }
    Fd fd(raw);
    struct stat fst {};
    if (::fstat(fd.get(), &fst) != 0) return FromErrno(errno);
    if (!S_ISREG(fst.st_mode) || fst.st_nlink > 1) continue;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // Emptied only once it is known to be the file itself.
    if (truncate && ::ftruncate(fd.get(), 0) != 0) return FromErrno(errno);
    fd_ = raw;
    fd.Release();
    return ERROR_SUCCESS;
  }
  return static_cast<DWORD>(ERROR_ACCESS_DENIED);
}

DWORD AppendFile::Append(std::string_view data) {
  if (fd_ < 0) return static_cast<DWORD>(ERROR_INVALID_HANDLE);
  const int err = WriteAll(fd_, data);
  return err == 0 ? ERROR_SUCCESS : FromErrno(err);
}

uint64_t AppendFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void AppendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
