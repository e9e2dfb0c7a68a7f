// The machine's fixed disks: the list of drives that can take the product, its order of preference,
// the drive with the most free space, single-drive tests, and small file utilities.
//
// Drives and their facts come from the platform layer (platform/drives.h). Paths are Windows paths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resources.h"

// One candidate drive.
struct DiskInfo {
  std::string root;     // letter, colon, forward slash: "D:/"
  uint64_t total = 0;   // bytes of the volume
  uint64_t free = 0;    // bytes available to the caller
  bool system = false;  // holds the Windows directory
  bool ssd = false;
  bool usb = false;
  bool enough = false;  // free >= the required bytes given to the lister
};

// "[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]" of one entry (the start-up log),
// the four flags written "Y" or "N".
std::string FormatDiskInfo(const DiskInfo& disk);

// The answer of FindLargestFreeDrive: 0 bytes on 'C' by default.
struct DriveSpace {
  uint64_t free = 0;
  char letter = 'C';
};

// Fixed NTFS/ReFS drives whose space can be read, in letter order.
std::vector<DiskInfo> ListFixedDisks(uint64_t required_bytes);
// Stable sort by: enough space, SSD, (when asked) not the Windows drive, not USB, more free space.
void SortDiskInfos(std::span<DiskInfo> disks, bool prefer_non_system);
// The writable fixed NTFS/ReFS drive, not on USB, with the most free space (C to Z; the later letter
// wins a tie).
DriveSpace FindLargestFreeDrive();

bool IsNtfsOrRefsDrive(char letter);
std::optional<std::string> GetVolumeFileSystemName(char letter);
bool IsUsbVolume(char letter);
// Creates, writes and removes a uniquely named probe file at the drive's root.
bool IsDriveWritable(char letter);
// "\\.\PhysicalDrive<n>" of the disk that holds the path; empty when there is no single disk.
std::string GetPhysicalDrivePath(std::string_view path);
bool IsSsdDrive(std::string_view path);
bool IsUsbDisk(std::string_view path);
bool IsSystemDrive(std::string_view path);

bool FileExistsW(std::string_view path);
// True when the path is a directory, or was missing and the directory tree could be created. A file
// or other non-directory in its place is false.
bool EnsureDirectoryExists(std::string_view path);

// Writes the resource (type, name) of `module` to `target_path` (written under a temporary name and
// renamed into place). 0 on success, else a non-zero Windows error number: 87 for a missing argument,
// 1814 for a resource the module lacks, 1812 for an empty one, else the file system's error (2, 3, 5,
// 112, ...).
uint32_t ExtractResourceToFile(platform::ModuleHandle module, const char* name, std::string_view target_path,
                               std::string_view type);
