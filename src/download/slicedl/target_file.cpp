#include "download/slicedl/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "download/slicedl/file_util.h"

namespace slicedl {
namespace {

// Written bytes after which the kernel is asked to start writing them to the disk. The final sync
// before the move then finds little left to write, and the disk works while the network does.
constexpr int64_t kWritebackStartBytes = 8 * 1024 * 1024;

}  // namespace

TargetFile::TargetFile(std::string path) : path_(std::move(path)) {}

TargetFile::~TargetFile() { Close(); }

bool TargetFile::Open() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_) return false;
  // Never through a link planted at the name (the manager removes one before it creates the file).
  file_ = OpenOwnFile(path_, "rb+");
  if (!file_) return false;
  position_ = 0;
  std::fseek(file_, 0, SEEK_SET);
  return true;
}

bool TargetFile::IsOpen() const { return file_ != nullptr; }

int64_t TargetFile::Write(int64_t offset, const void* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!file_ || !data || length <= 0 || offset < 0) return 0;
  // Positioned writes on the descriptor, past the stream's buffer: the received bytes are copied once,
  // into the page cache, and no seek is needed between slices. The stream itself is only ever read
  // (the digest), after a seek that drops its buffer.
  const int fd = fileno(file_);
  const char* p = static_cast<const char*>(data);
  int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd, p + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  position_ = offset + done;
  unsynced_ += done;
  if (unsynced_ >= kWritebackStartBytes) {
    // Starts the write-back of every dirty page of the file and returns without waiting for it.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    unsynced_ = 0;
  }
  return done;
}

bool TargetFile::Sync() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!file_) return false;
  return std::fflush(file_) == 0 && ::fdatasync(fileno(file_)) == 0;
}

void TargetFile::Close() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
}

bool TargetFile::Rename(const std::string& target_path) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Close();
  return MoveFileReplace(path_, target_path);
}

int64_t TargetFile::Size() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!file_) return -1;
  struct stat st;
  if (::fstat(fileno(file_), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace slicedl
