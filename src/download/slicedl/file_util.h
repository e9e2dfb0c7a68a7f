// File utilities of the downloader. Paths are Windows paths of the prefix (UTF-8, '\' or '/'), mapped to
// host paths by the platform layer at the moment a file is touched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace slicedl {

std::optional<std::filesystem::path> HostPath(const std::string& path);

// Makes the folder and every missing parent; true when all of it exists as folders afterwards. An
// empty path succeeds.
bool MakeFolders(const std::string& path);
// The text before the last '\' (empty when there is none).
std::string ParentFolder(const std::string& path);
// Opens a file with a C library mode ("rb", "rb+", "wb", ...); null on failure or empty arguments.
FILE* OpenFile(const std::string& path, const std::string& mode);

// The downloader's own files (the temporary file, the index file, and the target while it is made
// empty) are never used through a symbolic link: a link at such a name could send the download's bytes
// into, or cut down, whatever file it points at. A link found there is removed (never its target), and
// the opens below refuse a link that appears meanwhile.
//
// Removes `path` when it is a symbolic link; true when one was removed.
bool RemoveIfLink(const std::string& path);
// Opens an existing regular file "rb" or "rb+", refusing a symbolic link at `path`; null otherwise.
FILE* OpenOwnFile(const std::string& path, const char* mode);
// Creates (or keeps) the regular file, its folders first, and sets its size; a link at `path` is
// removed and the file made afresh. True on success.
bool CreateFileWithSize(const std::string& path, int64_t size);
// True when `path` itself (not what a link there points at) is a regular file that can be read and
// written.
bool CanReadWrite(const std::string& path);
// Moves `from` onto `to`, replacing it, copying across file systems, and syncs before returning.
bool MoveFileReplace(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);
bool FileExists(const std::string& path);
// Writes `data` to `path` through a temporary name and a rename, synced.
bool WriteFileAtomic(const std::string& path, std::string_view data);

// UTF-8 <-> UTF-16; text that cannot be converted gives an empty result.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace slicedl
