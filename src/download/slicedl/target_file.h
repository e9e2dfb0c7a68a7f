// The temporary file that every slice of a download writes into at its own offsets, under one lock.
// Its writes are the downloader's hot path and keep their own positioned I/O on the open descriptor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace slicedl {

class TargetFile {
 public:
  explicit TargetFile(std::string path);
  virtual ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Opens the file "rb+" at position 0; false when it is open already or cannot be opened.
  bool Open();
  bool IsOpen() const;
  // Writes at `offset` with positioned writes (nothing is kept back in a buffer); returns the bytes
  // written (0 for no data, a negative offset or a closed file).
  int64_t Write(int64_t offset, const void* data, int64_t length);
  void Close();
  // Forces what was written to the disk (before an index update names those bytes as present).
  bool Sync();
  // Closes the file and moves it onto `target_path`; the object keeps the temporary path.
  bool Rename(const std::string& target_path);
  // Size of the open file; -1 when not open.
  int64_t Size();

  // Forgets the remembered position (after someone else moved the stream), so the next write seeks.
  void ForgetPosition() { position_ = -1; }

  const std::string& path() const { return path_; }
  FILE* stream() const { return file_; }  // use under lock()
  std::recursive_mutex& lock() { return mu_; }

 private:
  int64_t position_ = 0;
  int64_t unsynced_ = 0;  // bytes written since the write-back was last started
  std::string path_;
  FILE* file_ = nullptr;
  std::recursive_mutex mu_;
};

}  // namespace slicedl
