// 7z archives: list, extract with progress and cancel, create.
//
// The work is done by Debian's 7-Zip program (`7zz`), run as a child process with its progress output
// parsed, so that a damaged archive can never bring the installer down. What 7zz does not do by itself
// is done here:
//  - An archive is listed before anything is written. An entry that would leave the target folder (an
//    absolute name, a drive letter, a ".." or "." component, an empty name, a name that is the target
//    itself) is refused, and so is a symbolic link whose target leaves the folder or an entry that lies
//    below a link of the archive. 7zz would quietly strip such names and succeed. A hard link (tar
//    names the entry whose file it shares, from the archive's top) must name an entry as safe as any
//    entry's name, and not one that is or lies below a link of the archive: a tool would otherwise share
//    a file beside the folder. Entry names are split at "/" and "\" alike; a link sits as deep as the
//    host creates it (folders only at "/": "a\b\up" is one name at the top), and its target must stay
//    inside whether "\" separates in it or not. Each link is checked against its own target, also when
//    several entries share its name; the targets are read no further than the sizes the listing gives
//    the entries of that name.
//  - The sizes the archive lists are bounded by the caller's limit and by the free space of the target's
//    drive as the layer's drive facts give it (platform/drives.h), before anything is written.
//  - The archive is extracted into a staging folder ".<name>.extract-<pid>-<n>" beside the target (for a
//    drive's root, or a folder on which another file system is mounted: ".extract-<pid>-<n>" inside it,
//    on its own file system) and moved into the target only when 7zz ended with exit code 0 and every
//    link of the result resolves, through the other links, to a path inside the folder, and every file
//    of the result that has several names has all of them inside it; otherwise the staging folder is
//    removed, so a corrupt, refused or cancelled archive leaves the target as it was. A process killed
//    mid-way cannot remove its folder: the next extraction into that target removes the staging folders
//    whose process is gone.
//  - 7zz never waits for an answer: its input is /dev/null, every question is answered yes, and an
//    encrypted archive is given a password that cannot be right, so that it fails instead of asking.
//
// Paths are Windows paths of the machine (mapped with `ToHostPath`). Entry names are UTF-8 with "/".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The error codes of the archive API. `message` carries 7zz's own error lines where there are any.
enum class ArchiveError : int {
  kOk = 0,
  kNotFound = 1,         // the archive file does not exist
  kCannotOpen = 2,       // 7zz cannot read it as an archive (also a wrong password, a truncated file)
  kUnsafeEntry = 3,      // an entry would leave the target folder or change the folder itself
  kTooLarge = 4,         // the listed sizes pass the caller's limit
  kNoSpace = 5,          // the listed sizes do not fit the free space of the target's disk
  kExtractFailed = 6,    // 7zz ended with a non-zero exit code while extracting or creating
  kCancelled = 7,        // the caller's stop token was signalled
  kToolMissing = 8,      // 7zz could not be started
  kIoError = 9,          // the staging folder or the target could not be written
  kBadPath = 10,         // a path that maps to no host path
};

struct ArchiveResult {
  ArchiveError error = ArchiveError::kOk;
  std::string message;
  bool ok() const { return error == ArchiveError::kOk; }
  int code() const { return static_cast<int>(error); }
};

struct ArchiveEntry {
  std::string name;     // as stored, "/" separated
  uint64_t size = 0;    // unpacked size
  bool is_dir = false;
  bool is_link = false;  // a symbolic link (its target is the entry's data)
  std::string hard_link;  // for a hard link, the entry whose file it shares, as the listing names it
};

// The formats an archive may have. 7zz reads many; an archive of any other format than the one asked
// for is one it cannot open (kCannotOpen).
enum class ArchiveFormat {
  kAny,
  k7z,
};

// Lists the entries of an archive, in the archive's order. A stop ends the listing with kCancelled.
ArchiveResult ListArchive(std::string_view archive, std::vector<ArchiveEntry>& entries, std::stop_token stop = {},
                          ArchiveFormat format = ArchiveFormat::kAny);

struct ExtractOptions {
  // Largest number of bytes the archive may write (sum of its listed sizes); 0: no limit of the caller's
  // (the free space of the disk still bounds it).
  uint64_t max_total_bytes = 0;
  // Called on the calling thread with the percent done, 0 to 100, as 7zz reports it.
  std::function<void(int percent)> progress;
  // Extraction ends with kCancelled soon after a stop is requested; nothing is left in the target.
  std::stop_token stop;
  // The format the archive must have; another fails with kCannotOpen before anything is written.
  ArchiveFormat format = ArchiveFormat::kAny;
};

// Extracts the whole archive into `target_folder` (created when missing). Entries replace files of the
// same name already there; other files of the folder stay.
ArchiveResult ExtractArchive(std::string_view archive, std::string_view target_folder,
                             const ExtractOptions& options = {});

// Creates the 7z archive `archive` (replacing one that exists) from the files and folders `items`, named
// relative to `source_folder`; an empty list takes everything in the folder. The archive is written under
// a temporary name "<archive>.tmp-<pid>-<n>.7z" and renamed when complete; such names of the archive
// that a killed process left are removed first.
ArchiveResult CreateArchive(std::string_view archive, std::string_view source_folder,
                            const std::vector<std::string>& items = {});

// No value when 7zz is there to run; else the path where it was looked for.
std::optional<std::string> ArchiveToolProblem();

// Checks one entry name as the extraction does: true when it stays strictly inside the target folder.
bool IsSafeEntryName(std::string_view name);

}  // namespace platform
