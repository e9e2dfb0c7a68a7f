// Files of the machine the installer sees, named by Windows paths (mapped with `ToHostPath`); every
// failure is a Windows error number (win32_error.h), ERROR_SUCCESS is success.
//
// A file that is read back later is written whole: to a temporary name beside it, then renamed over
// the old one, so that a reader sees the old content or the new one, never a part. How much of that
// survives a crash of the machine is the caller's choice (`FileSync`).
//
// The `Host` forms take a host path, for the layer's own files (the prefix's settings) and for the
// programs that run beside the installer on the host (the local stand-ins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/win32_error.h"

namespace platform {

enum class FileSync {
  // Nothing forced to disk: a crash of the process never leaves a part, a crash of the machine may
  // leave the old content (or, on some file systems, an empty file).
  kNone,
  // The new content is on disk before it takes the name: after a crash of the machine the name holds
  // the old content or the new one, whole.
  kData,
  // As kData, and the folder too once the name is taken: the new content is durable when the call
  // returns.
  kDataAndName,
};

enum class FileMode {
  kRegular,     // rw-r--r--
  kExecutable,  // rwxr-xr-x: programs and libraries that the product starts or loads
};

// Files are outside input, even inside the prefix. Opening never blocks (a FIFO or a device at a
// file's name is refused, not waited on); only a regular file is read or written, which is checked on the
// opened descriptor; a whole read takes its size bound from the caller. Nothing is written, appended,
// truncated or removed through a link at a file's own name: a write makes the file afresh at the name.
// A refused name gives ERROR_ACCESS_DENIED (a folder, a FIFO, a socket, a device; for the trusted forms
// also a link or a file other users can change), a file over the bound ERROR_FILE_TOO_LARGE; `why`, when
// given, then says what stands at the name ("it is a FIFO", "it holds more than 4194304 bytes"), for
// the caller's one log line.

// The whole content of a file of at most `max_bytes`. ERROR_FILE_NOT_FOUND when it does not exist,
// ERROR_PATH_NOT_FOUND when a folder on the way does not (or the path maps to nothing). A link at the
// name is followed for reading: what counts is what the descriptor reads.
DWORD ReadFileToString(std::string_view path, std::string* data, uint64_t max_bytes, std::string* why = nullptr);

// Reads a whole file that no user other than root and the running user can change: neither the file nor
// its folder may be writable by group or others or owned by anyone else, and a link at the file's name is
// not followed. What is read is the file that was checked. ERROR_ACCESS_DENIED when the check fails (a
// folder, a link or any other non-regular file included); else as ReadFileToString.
DWORD ReadTrustedFile(std::string_view path, std::string* data, uint64_t max_bytes, std::string* why = nullptr);

// Whether a file can be changed by no user other than root and the running user, by the rule of
// ReadTrustedFile: ERROR_SUCCESS, ERROR_ACCESS_DENIED (the reason in `why` when given), or
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when there is nothing at the name.
DWORD CheckTrustedFile(std::string_view path, std::string* why = nullptr);

// For a file that steers a later run (a task left for it): as ReadTrustedFile, and the file's own folder
// must be a real folder too, not a link at its name, so that nothing from elsewhere passes for the file.
DWORD ReadFileOfTrustedFolder(std::string_view path, std::string* data, uint64_t max_bytes,
                              std::string* why = nullptr);
// Removes such a file as an entry of that folder, opened without following a link at the folder's
// name: ERROR_ACCESS_DENIED when the folder is a link or no folder, or when the name holds a folder;
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when there is nothing to remove.
DWORD RemoveFileOfTrustedFolder(std::string_view path);
// The rule of CheckTrustedFile, read from the names alone (the file is never opened): for a file that
// another part of this process may hold open with record locks, which any close of the same file would
// drop (a database's files). The same answers.
DWORD CheckTrustedFileUnopened(std::string_view path, std::string* why = nullptr);

// Whether a folder can be changed by no user other than root and the running user: a real folder (not a
// link at its name), owned by one of them, not writable by group or others. With `create`, missing
// folders are made (rwxr-xr-x) when the nearest existing folder above them passes that rule, so that
// nothing is made where another user could redirect it. ERROR_SUCCESS, ERROR_ACCESS_DENIED (the reason
// in `why` when given), ERROR_PATH_NOT_FOUND when the folder is missing (and not made), or the error of
// a folder that could not be made.
DWORD CheckTrustedFolder(std::string_view path, bool create, std::string* why = nullptr);

// Makes `path` a folder that only root and the running user can change: a real folder, not a link at
// its name, owned by one of them, mode rwx------. Whatever else has the name (a link, a file, a folder
// that another user owns or that group or others can write) is removed first, with all it holds, and
// the folder made afresh. The folder above must exist (ERROR_PATH_NOT_FOUND otherwise).
DWORD CreatePrivateFolder(std::string_view path);

// Copies a file of at most `max_bytes` whole to `target` the way WriteFileAtomic writes (temporary
// name, then rename); the source is read as ReadFileToString reads.
DWORD CopyFileAtomic(std::string_view source, std::string_view target, uint64_t max_bytes, FileSync sync,
                     FileMode mode = FileMode::kRegular);

// Writes `data` through a temporary name beside `path` and renames it into place; on any failure the
// temporary file is removed and the old file is untouched. The folder must exist (ERROR_PATH_NOT_FOUND
// otherwise); a folder at `path` gives ERROR_ACCESS_DENIED.
DWORD WriteFileAtomic(std::string_view path, std::string_view data, FileSync sync,
                      FileMode mode = FileMode::kRegular);

// Creates the folder and every missing folder above it. ERROR_SUCCESS when it exists already,
// ERROR_ALREADY_EXISTS when something that is not a folder has its name (or an ancestor's).
DWORD CreateFolders(std::string_view path);

// Removes a file (never a folder: ERROR_ACCESS_DENIED). ERROR_FILE_NOT_FOUND when there is none.
DWORD RemoveFile(std::string_view path);

// Removes a folder with everything in it, or a file. ERROR_SUCCESS when there was nothing.
DWORD RemoveTree(std::string_view path);

DWORD ReadHostFile(const std::filesystem::path& path, std::string* data, uint64_t max_bytes,
                   std::string* why = nullptr);
DWORD WriteHostFileAtomic(const std::filesystem::path& path, std::string_view data, FileSync sync,
                          FileMode mode = FileMode::kRegular);

// A file kept open to be written at its end (a log). Whatever other than a regular file or a folder
// stands at the name when it is opened (a link, a FIFO, a socket, a device, or a regular file that
// has other names too) is removed, never written through, and the file made afresh: `replaced` then
// names what was there, for the caller's log. A folder at the name is ERROR_ACCESS_DENIED.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens (creating it when missing) to append, or, with `truncate`, emptied first.
  DWORD Open(std::string_view path, bool truncate, std::string* replaced = nullptr);
  DWORD OpenHost(const std::filesystem::path& path, bool truncate, std::string* replaced = nullptr);
  bool is_open() const { return fd_ >= 0; }
  // Writes all of `data` at the end.
  DWORD Append(std::string_view data);
  // The file's size now (0 when closed).
  uint64_t Size() const;
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace platform
