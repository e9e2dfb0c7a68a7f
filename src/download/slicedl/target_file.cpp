#include "download/slicedl/target_file.h"

#include <unistd.h>

#include "download/slicedl/file_util.h"

namespace slicedl {

TargetFile::TargetFile(std::string path) : path_(std::move(path)) {}

TargetFile::~TargetFile() { Close(); }

bool TargetFile::Open() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_) return false;
  file_ = OpenFile(path_, "rb+");
  if (!file_) return false;
  position_ = 0;
  std::fseek(file_, 0, SEEK_SET);
  return true;
}

bool TargetFile::IsOpen() const { return file_ != nullptr; }

int64_t TargetFile::Write(int64_t offset, const void* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!file_ || !data || length <= 0 || offset < 0) return 0;
  if (offset != position_) {
    if (fseeko(file_, offset, SEEK_SET) != 0) return 0;
    position_ = offset;
  }
  size_t written = std::fwrite(data, 1, static_cast<size_t>(length), file_);
  if (std::fflush(file_) != 0) {
    // What the stream kept back is lost; the position is no longer known.
    std::clearerr(file_);
    position_ = -1;
    return 0;
  }
  position_ += static_cast<int64_t>(written);
  if (written != static_cast<size_t>(length)) {
    std::clearerr(file_);
    position_ = -1;
  }
  return static_cast<int64_t>(written);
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
  off_t here = ftello(file_);
  if (fseeko(file_, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(file_);
  fseeko(file_, here, SEEK_SET);
  return end;
}

}  // namespace slicedl
