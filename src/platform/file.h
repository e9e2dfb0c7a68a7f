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

// The whole content of a file. ERROR_FILE_NOT_FOUND when it does not exist, ERROR_PATH_NOT_FOUND when
// a folder on the way does not (or the path maps to nothing), ERROR_ACCESS_DENIED for a folder.
DWORD ReadFileToString(std::string_view path, std::string* data);

// Reads a whole file that no user other than root and the running user can change: neither the file nor
// its folder may be writable by group or others or owned by anyone else, and a link at the file's name is
// not followed. What is read is the file that was checked. ERROR_ACCESS_DENIED when the check fails (a
// folder, a link or any other non-regular file included); else as ReadFileToString.
DWORD ReadTrustedFile(std::string_view path, std::string* data);

// Whether a file can be changed by no user other than root and the running user, by the rule of
// ReadTrustedFile: ERROR_SUCCESS, ERROR_ACCESS_DENIED (the reason in `why` when given), or
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when there is nothing at the name.
DWORD CheckTrustedFile(std::string_view path, std::string* why = nullptr);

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

// Copies a file whole to `target` the way WriteFileAtomic writes (temporary name, then rename).
DWORD CopyFileAtomic(std::string_view source, std::string_view target, FileSync sync,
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

DWORD ReadHostFile(const std::filesystem::path& path, std::string* data);
DWORD WriteHostFileAtomic(const std::filesystem::path& path, std::string_view data, FileSync sync,
                          FileMode mode = FileMode::kRegular);

}  // namespace platform
